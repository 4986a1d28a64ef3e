// A Java user's class of the installed encryptpass package: records from 32
// threads, each decrypted by the JDK's Cipher to its own password, and a bad
// key that throws EncryptPassException. Prints "ok: ..." lines; exits 1 on
// the first failure.
//
//   java -cp /usr/share/java/encrypt-pass.jar:. Consumer SERVER.pub.pem SERVER.pem
import encryptpass.EncryptPass;
import encryptpass.EncryptPassException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.KeyFactory;
import java.security.PrivateKey;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.crypto.Cipher;

public final class Consumer {
  private Consumer() {}

  public static void main(String[] args) throws Exception {
    String publicKey = new String(Files.readAllBytes(Paths.get(args[0])), StandardCharsets.US_ASCII);
    String pem = new String(Files.readAllBytes(Paths.get(args[1])), StandardCharsets.US_ASCII);
    PrivateKey privateKey = KeyFactory.getInstance("RSA").generatePrivate(new PKCS8EncodedKeySpec(
        Base64.getDecoder().decode(pem.replaceAll("-----[A-Z ]+-----", "").replaceAll("\\s", ""))));
    Pattern enc = Pattern.compile("\"enc_base64\":\"([^\"]*)\"");
    AtomicInteger wrong = new AtomicInteger();
    AtomicInteger failed = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 32; t++) {
      final int thread = t;
      Thread worker = new Thread(() -> {
        try {
          Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
          for (int i = 0; i < 8; i++) {
            char[] password = ("thread " + thread + " call " + i).toCharArray();
            String record = EncryptPass.generateEpwd(password, publicKey, thread);
            Matcher m = enc.matcher(record);
            cipher.init(Cipher.DECRYPT_MODE, privateKey);
            if (!m.find() || !new String(cipher.doFinal(Base64.getDecoder().decode(m.group(1))),
                StandardCharsets.UTF_8).equals(new String(password))) {
              wrong.incrementAndGet();
            }
            java.util.Arrays.fill(password, '\0');
          }
        } catch (Exception e) {
          e.printStackTrace();
          failed.incrementAndGet();
        }
      });
      threads.add(worker);
      worker.start();
    }
    for (Thread worker : threads) {
      worker.join();
    }
    if (wrong.get() != 0 || failed.get() != 0) {
      System.out.println("FAIL: " + wrong + " records not their caller's, " + failed + " threads failed");
      System.exit(1);
    }
    System.out.println("ok: 32 threads x 8 records, each decrypted to its own password");
    try {
      EncryptPass.generateEpwd("pw".toCharArray(), "not a key", "1");
      System.out.println("FAIL: a bad key made a record");
      System.exit(1);
    } catch (EncryptPassException e) {
      System.out.println("ok: a bad key throws EncryptPassException: " + e.getMessage());
    }
  }
}
