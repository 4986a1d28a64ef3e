// DecryptRecord: the server's side, with the JDK alone (javax.crypto.Cipher).
// Reads one record on standard input and prints the password it carries.
//
//   java DecryptRecord.java PRIVATE_KEY.pem pkcs1|oaep < record.json
//
// PRIVATE_KEY.pem is a PKCS#8 "PRIVATE KEY" block (what `openssl genpkey`
// writes). "oaep" is padding 4 on the host's side: OAEP with SHA-1 and
// MGF1-SHA-1, which is what "RSA/ECB/OAEPWithSHA-1AndMGF1Padding" means.

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.KeyFactory;
import java.security.PrivateKey;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Base64;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.crypto.Cipher;

public final class DecryptRecord {
  // The record's one string member that matters here. A real server reads the
  // record with its JSON library; the JDK has none, and Base64 needs no
  // escaping, so the member's text is exactly its value.
  private static final Pattern ENC_BASE64 = Pattern.compile("\"enc_base64\":\"([A-Za-z0-9+/=]*)\"");

  public static void main(String[] args) throws Exception {
    if (args.length != 2 || !(args[1].equals("pkcs1") || args[1].equals("oaep"))) {
      System.err.println("usage: DecryptRecord PRIVATE_KEY.pem pkcs1|oaep < record.json");
      System.exit(2);
    }
    String pem = new String(Files.readAllBytes(Paths.get(args[0])), StandardCharsets.US_ASCII);
    String body = pem.replaceAll("-----(BEGIN|END) PRIVATE KEY-----|\\s", "");
    PrivateKey key = KeyFactory.getInstance("RSA")
        .generatePrivate(new PKCS8EncodedKeySpec(Base64.getDecoder().decode(body)));

    String record = new String(System.in.readAllBytes(), StandardCharsets.US_ASCII);
    Matcher m = ENC_BASE64.matcher(record);
    if (!m.find()) {
      System.err.println("DecryptRecord: no enc_base64 in the record");
      System.exit(1);
    }
    Cipher cipher = Cipher.getInstance(args[1].equals("oaep")
        ? "RSA/ECB/OAEPWithSHA-1AndMGF1Padding" : "RSA/ECB/PKCS1Padding");
    cipher.init(Cipher.DECRYPT_MODE, key);
    byte[] password = cipher.doFinal(Base64.getDecoder().decode(m.group(1)));
    System.out.write(password);
    System.out.flush();
  }
}
