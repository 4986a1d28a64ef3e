// The Java host of secret_scan.py: KEY.pem keep|wipe. The password comes on
// standard input as hex, decoded straight into a char[] (the JVM holds it as
// UTF-16, so a copy of its UTF-8, which the scan looks for, can only be one
// that the package made for the library); "keep" leaves one UTF-8 copy in
// native memory of the host's own, for the scan's control run.
import encryptpass.EncryptPass;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;

public final class Host {
  private Host() {}

  private static int hexDigit() throws java.io.IOException {
    int c = System.in.read();
    return Character.digit(c, 16);
  }

  public static void main(String[] args) throws Exception {
    String key = new String(Files.readAllBytes(Paths.get(args[0])), StandardCharsets.US_ASCII);
    char[] password = new char[32];
    for (int i = 0; i < password.length; i++) {
      password[i] = (char) (hexDigit() << 4 | hexDigit());
    }
    for (int i = 0; i < 200; i++) {
      EncryptPass.generateEpwd(password, key, 1);
    }
    ByteBuffer kept = ByteBuffer.allocateDirect(password.length);
    if (args[1].equals("keep")) {
      for (char c : password) {
        kept.put((byte) c);
      }
    }
    Arrays.fill(password, '\0');
    System.gc();
    System.out.println("ready");
    System.out.flush();
    while (System.in.read() >= 0) {
      // until the scan closes its end
    }
    System.out.println(kept.position());
  }
}
