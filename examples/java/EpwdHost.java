// EpwdHost: prints the encrypted-password record for a password read from
// standard input, through JNA (Debian's libjna-java; no Maven download).
//
//   printf '%s' hunter2 | java -cp /usr/share/java/jna.jar EpwdHost.java \
//       PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none]
//
// The library is loaded by its SONAME and bound by name. A KEY_VERSION that is
// a decimal integer is sent as a JSON number, anything else as a JSON string.
// One trailing newline of the password is dropped. --padding is encrypt-pass's:
// pkcs1 (the default), oaep (OAEP with SHA-1) or none (raw RSA: a password
// exactly as long as the key).

import com.sun.jna.Function;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Pointer;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.Map;

public final class EpwdHost {
  // The values of the library's padding that --padding names: RSA_PKCS1_PADDING,
  // RSA_PKCS1_OAEP_PADDING (OAEP with SHA-1 and MGF1-SHA-1) and RSA_NO_PADDING.
  private static final Map<String, Integer> PADDINGS = Map.of("pkcs1", 1, "oaep", 4, "none", 3);

  // The bytes of |text| with the NUL that C expects after them.
  private static byte[] cString(byte[] text) {
    return Arrays.copyOf(text, text.length + 1);
  }

  // KEY_VERSION as a JSON value: a decimal integer as a number, anything else
  // as a string with what JSON needs escaped.
  static String jsonVersion(String version) {
    if (version.matches("0|[1-9][0-9]*")) {
      return version;
    }
    StringBuilder out = new StringBuilder("\"");
    for (char c : version.toCharArray()) {
      if (c == '"' || c == '\\') {
        out.append('\\').append(c);
      } else if (c < 0x20) {
        out.append(String.format("\\u%04x", (int) c));
      } else {
        out.append(c);
      }
    }
    return out.append('"').toString();
  }

  public static void main(String[] args) throws IOException {
    Integer mode = args.length == 2 ? PADDINGS.get("pkcs1")
        : args.length == 4 && args[2].equals("--padding") ? PADDINGS.get(args[3])
        : null;
    if (mode == null) {
      System.err.println(
          "usage: EpwdHost PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none] < password");
      System.exit(2);
    }
    // By SONAME: JNA hands a name with ".so" in it to dlopen as it is.
    NativeLibrary lib = NativeLibrary.getInstance("libencrypt_pass.so.1");
    // padding is the library's exported int: every later call uses it.
    lib.getGlobalVariableAddress("padding").setInt(0, mode);
    Function generateEpwd = lib.getFunction("generate_epwd");

    byte[] key = Files.readAllBytes(Paths.get(args[0]));
    ByteArrayOutputStream in = new ByteArrayOutputStream();
    System.in.transferTo(in);
    byte[] password = in.toByteArray();
    if (password.length > 0 && password[password.length - 1] == '\n') {
      password = Arrays.copyOf(password, password.length - 1);
    }
    byte[] version = jsonVersion(args[1]).getBytes(StandardCharsets.UTF_8);

    // byte[] arguments reach C as pointers to NUL-terminated copies.
    Pointer record = (Pointer) generateEpwd.invoke(Pointer.class,
        new Object[] {cString(password), cString(key), cString(version)});
    Arrays.fill(password, (byte) 0);
    if (record == null) {
      // The library owns the record; nothing here is ours to release.
      System.err.println("EpwdHost: no record: the key is not a usable RSA SPKI public key of at"
          + " most 8192 bits, the password is too long for it, the padding mode is refused,"
          + " or the record is too long");
      System.exit(1);
    }
    // A copy, read before this thread calls the library again.
    System.out.println(record.getString(0, "US-ASCII"));
  }
}
