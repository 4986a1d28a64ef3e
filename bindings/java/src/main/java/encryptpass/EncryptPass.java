// SPDX-License-Identifier: MIT
package encryptpass;

import com.sun.jna.Memory;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Pointer;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;

/**
 * The Java binding of encrypt_pass: a password in, an encrypted-password record out.
 *
 * <pre>
 *   EncryptPass.setPadding(EncryptPass.Padding.OAEP);
 *   String record = EncryptPass.generateEpwd(console.readPassword(), publicKeyPem, 7);
 * </pre>
 *
 * <p>The record is one line of JSON whose {@code enc_base64} member is the password encrypted
 * with the RSA public key. A call the library fails throws {@link EncryptPassException}, with
 * OpenSSL's own messages where it gave any, and so does a NUL inside a text; a null argument
 * throws {@link NullPointerException}, and {@link #base64} throws {@link OutOfMemoryError} when
 * the library has no memory for its text.
 *
 * <p>The library is loaded through JNA (direct mapping) by its SONAME, {@code
 * libencrypt_pass.so.1} (Debian's libencrypt-pass1), when this class is first used; the system
 * property {@code encryptpass.library} or the environment variable {@code ENCRYPT_PASS_LIBRARY}
 * names another file to load instead. Loading fails with an {@link UnsatisfiedLinkError} that
 * names the file.
 *
 * <p>Secrets: a {@code char[]} or {@code byte[]} password is copied only into a native buffer of
 * this class's own (one a thread), which is zeroed at the end of every call, whatever its
 * outcome; wipe your array when you are done with it. A {@code String} password is immutable:
 * the JVM keeps it and its copies where nothing can wipe them.
 *
 * <p>Threads: every method may be called from any thread, platform or virtual. The record lives
 * in the calling OS thread's buffer until that thread calls again; it becomes a Java {@code
 * String} right after the native call, before anything can run on that thread (a virtual thread
 * stays on its carrier through a native call and moves only when it blocks), so what this class
 * returns is always the caller's own record.
 */
public final class EncryptPass {
  /** The library version this package belongs to. */
  public static final String VERSION = "1.4.0";

  /** The file this class loads: the SONAME, unless a setting names another. */
  public static final String LIBRARY = libraryName();

  /** The RSA padding modes (the library's {@code padding}). */
  public enum Padding {
    /** PKCS#1 v1.5, the default. */
    PKCS1(1),
    /** Raw RSA: the data must be exactly the modulus length. */
    NONE(3),
    /** OAEP with SHA-1 and MGF1-SHA-1, empty label. */
    OAEP(4);

    private final int value;

    Padding(int value) {
      this.value = value;
    }

    /** The value of the library's {@code padding} for this mode. */
    public int value() {
      return value;
    }
  }

  // The largest modulus OpenSSL's RSA encryption takes, 16384 bits: the room public_encrypt
  // needs for any key it accepts.
  private static final int MAX_CIPHERTEXT = 2048;

  private static final Pointer PADDING;

  static {
    NativeLibrary library;
    try {
      library = NativeLibrary.getInstance(LIBRARY);
    } catch (UnsatisfiedLinkError error) {
      UnsatisfiedLinkError explained = new UnsatisfiedLinkError("encryptpass: cannot load "
          + LIBRARY + " (" + error.getMessage() + "). Install the library (Debian:"
          + " libencrypt-pass1), or set ENCRYPT_PASS_LIBRARY to its path.");
      explained.initCause(error);
      throw explained;
    }
    // OpenSSL's functions resolve through the library's own handle, in the libcrypto it was
    // built against.
    Native.register(C.class, library);
    PADDING = library.getGlobalVariableAddress("padding");
  }

  private EncryptPass() {}

  private static String libraryName() {
    String name = System.getProperty("encryptpass.library");
    if (name == null || name.isEmpty()) {
      name = System.getenv("ENCRYPT_PASS_LIBRARY");
    }
    return name == null || name.isEmpty() ? "libencrypt_pass.so.1" : name;
  }

  /** The library's calls and OpenSSL's error queue, bound directly. */
  private static final class C {
    static native Pointer generate_epwd(Pointer password, byte[] publicKey, byte[] kvnopub);

    static native int public_encrypt(Pointer data, int dataLength, byte[] key, Pointer encrypted);

    static native Pointer base64(byte[] input, int length);

    static native Pointer createRSA(byte[] key);

    static native void RSA_free(Pointer rsa);

    static native long ERR_get_error();

    static native void ERR_error_string_n(long code, Pointer buffer, long length);

    static native void ERR_clear_error();

    private C() {}
  }

  /**
   * Sets the padding mode of every later call in the process. The library does not synchronise
   * it: set it before the calls that should use it, not while other threads encrypt.
   */
  public static void setPadding(Padding mode) {
    setPadding(mode.value());
  }

  /** Sets the padding mode as the library's integer value (see {@link Padding}). */
  public static void setPadding(int mode) {
    PADDING.setInt(0, mode);
  }

  /** The padding mode of later calls, as the library's integer value. */
  public static int getPadding() {
    return PADDING.getInt(0);
  }

  /**
   * The record for {@code password} under the PEM public key {@code publicKeyPem}, with {@code
   * kvnopub}, the key's version, as JSON text copied into the record verbatim ({@code "7"} a
   * number, {@code "\"v7\""} a string). The password's UTF-8 goes to the library; its copy is
   * zeroed before this returns.
   *
   * @throws EncryptPassException when a text holds a NUL character, the key is not a usable RSA
   *     public key of at most 8192 bits, the password is too long for it, the padding mode is
   *     refused or the record would be too long
   */
  public static String generateEpwd(char[] password, String publicKeyPem, String kvnopub) {
    Objects.requireNonNull(password, "password");
    return generate(utf8Secret(password), publicKeyPem, kvnopub);
  }

  /** The same, with the key's version as an integer. */
  public static String generateEpwd(char[] password, String publicKeyPem, long kvnopub) {
    return generateEpwd(password, publicKeyPem, Long.toString(kvnopub));
  }

  /** The same for a password given as bytes (UTF-8, or any bytes but NUL). */
  public static String generateEpwd(byte[] password, String publicKeyPem, String kvnopub) {
    Objects.requireNonNull(password, "password");
    return generate(secret(password, true, "password"), publicKeyPem, kvnopub);
  }

  /** The same, with the key's version as an integer. */
  public static String generateEpwd(byte[] password, String publicKeyPem, long kvnopub) {
    return generateEpwd(password, publicKeyPem, Long.toString(kvnopub));
  }

  /**
   * The same for a {@code String} password, which the JVM keeps: prefer a {@code char[]} where
   * that matters.
   */
  public static String generateEpwd(String password, String publicKeyPem, String kvnopub) {
    Objects.requireNonNull(password, "password");
    byte[] bytes = password.getBytes(StandardCharsets.UTF_8);
    try {
      return generateEpwd(bytes, publicKeyPem, kvnopub);
    } finally {
      Arrays.fill(bytes, (byte) 0);
    }
  }

  /** The same, with the key's version as an integer. */
  public static String generateEpwd(String password, String publicKeyPem, long kvnopub) {
    return generateEpwd(password, publicKeyPem, Long.toString(kvnopub));
  }

  /**
   * {@code data} (any bytes) encrypted with the PEM public key {@code publicKeyPem} under the
   * current padding: the key's modulus length of bytes. The data is copied only into native
   * memory that is zeroed before this returns.
   *
   * @throws EncryptPassException when the key is not usable, the data is too long for it or the
   *     padding mode is refused
   */
  public static byte[] publicEncrypt(byte[] data, String publicKeyPem) {
    Objects.requireNonNull(data, "data");
    byte[] key = cText(publicKeyPem, "publicKeyPem");
    Memory plain = secret(data, false, "data");
    Memory out = new Memory(MAX_CIPHERTEXT);
    try {
      C.ERR_clear_error();
      int written = C.public_encrypt(plain, data.length, key, out);
      if (written < 0) {
        throw failure("encryption failed: the key is not usable, the data is too long for it,"
            + " or the padding mode is refused");
      }
      return out.getByteArray(0, written);
    } finally {
      plain.clear();
      out.clear();
    }
  }

  /** {@code data} (any bytes) as standard Base64 text with '=' padding. */
  public static String base64(byte[] data) {
    Objects.requireNonNull(data, "data");
    Pointer text = C.base64(data, data.length);
    if (text == null) {
      throw new OutOfMemoryError("encryptpass: base64: no memory");
    }
    try {
      return text.getString(0, "US-ASCII");
    } finally {
      Native.free(Pointer.nativeValue(text));
    }
  }

  /**
   * Returns when {@code publicKeyPem} is a PEM RSA public key that the library can encrypt with
   * (what every other call requires).
   *
   * @throws EncryptPassException otherwise
   */
  public static void checkKey(String publicKeyPem) {
    byte[] key = cText(publicKeyPem, "publicKeyPem");
    C.ERR_clear_error();
    Pointer rsa = C.createRSA(key);
    if (rsa == null) {
      throw failure("not a usable RSA public key (PEM SubjectPublicKeyInfo)");
    }
    C.RSA_free(rsa);
  }

  // The C text of the last key that this thread passed, for the next call: a host passes the
  // same key again and again, and comparing it with the last one costs less than encoding it.
  // The library only reads it. Never a password's.
  private static final ThreadLocal<Object[]> LAST_KEY = ThreadLocal.withInitial(() -> new Object[2]);

  private static byte[] keyText(String publicKeyPem) {
    Object[] last = LAST_KEY.get();
    if (publicKeyPem != null && publicKeyPem.equals(last[0])) {
      return (byte[]) last[1];
    }
    byte[] key = cText(publicKeyPem, "publicKeyPem");
    last[0] = publicKeyPem;
    last[1] = key;
    return key;
  }

  private static String generate(Memory secret, String publicKeyPem, String kvnopub) {
    try {
      byte[] key = keyText(publicKeyPem);
      byte[] version = cText(kvnopub, "kvnopub");
      C.ERR_clear_error();
      Pointer record = C.generate_epwd(secret, key, version);
      if (record == null) {
        throw failure("no record: the key is not a usable RSA public key of at most 8192 bits,"
            + " the password is too long for it, the padding mode is refused, or the record is"
            + " too long");
      }
      // On the calling thread, before anything else can run on it.
      return record.getString(0, "UTF-8");
    } finally {
      secret.clear();
    }
  }

  // |text|'s UTF-8 with the NUL that C expects after it; a NUL inside would end it early.
  private static byte[] cText(String text, String name) {
    Objects.requireNonNull(text, name);
    if (text.indexOf('\0') >= 0) {
      throw new EncryptPassException("encryptpass: " + name + " holds a NUL character",
          new ArrayList<>());
    }
    byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
    return Arrays.copyOf(bytes, bytes.length + 1);
  }

  // This thread's buffer for a secret's C text: one call at a time uses it (a call is
  // synchronous) and zeroes it when done, so between calls it holds zeros. A new Memory for
  // every call cost a malloc and the registration of its cleaner, which JNA serialises across
  // threads: at 8 threads that halved the calls a second. Its ByteBuffer view is made once for
  // the same reason: JNA records every view of a Memory in one synchronized map.
  private static final class SecretBuffer {
    final Memory memory;
    final ByteBuffer view;

    SecretBuffer(long size) {
      memory = new Memory(size);
      view = memory.getByteBuffer(0, size);
    }
  }

  private static final ThreadLocal<SecretBuffer[]> SECRET =
      ThreadLocal.withInitial(() -> new SecretBuffer[1]);

  // The buffer with room for |size| bytes (a larger one for a longer secret: the old one was
  // zeroed after its call).
  private static SecretBuffer secretBuffer(long size) {
    SecretBuffer[] slot = SECRET.get();
    if (slot[0] == null || slot[0].memory.size() < size) {
      slot[0] = new SecretBuffer(Math.max(256, Long.highestOneBit(size) << 1));
    }
    return slot[0];
  }

  // |bytes| in native memory of ours (NUL-terminated, and then refused if they hold a NUL,
  // with |text|).
  private static Memory secret(byte[] bytes, boolean text, String name) {
    if (text) {
      for (byte b : bytes) {
        if (b == 0) {
          throw new EncryptPassException("encryptpass: " + name + " holds a NUL byte",
              new ArrayList<>());
        }
      }
    }
    Memory memory = secretBuffer(bytes.length + 1L).memory;
    memory.write(0, bytes, 0, bytes.length);
    memory.setByte(bytes.length, (byte) 0);
    return memory;
  }

  // The UTF-8 of |password| written straight into native memory of ours, NUL-terminated, with
  // no copy on the Java heap; a lone surrogate becomes '?', as String.getBytes makes it.
  private static Memory utf8Secret(char[] password) {
    long size = 0;
    for (int i = 0; i < password.length; i++) {
      char c = password[i];
      if (c == 0) {
        throw new EncryptPassException("encryptpass: password holds a NUL character",
            new ArrayList<>());
      }
      if (c < 0x80) {
        size += 1;
      } else if (c < 0x800) {
        size += 2;
      } else if (Character.isHighSurrogate(c) && i + 1 < password.length
          && Character.isLowSurrogate(password[i + 1])) {
        size += 4;
        i++;
      } else if (Character.isSurrogate(c)) {
        size += 1;
      } else {
        size += 3;
      }
    }
    SecretBuffer buffer = secretBuffer(size + 1);
    // Through the view of the native memory: its puts write there directly.
    ByteBuffer out = buffer.view;
    out.clear();
    for (int i = 0; i < password.length; i++) {
      char c = password[i];
      if (c < 0x80) {
        out.put((byte) c);
      } else if (c < 0x800) {
        out.put((byte) (0xc0 | c >> 6)).put((byte) (0x80 | c & 0x3f));
      } else if (Character.isHighSurrogate(c) && i + 1 < password.length
          && Character.isLowSurrogate(password[i + 1])) {
        int code = Character.toCodePoint(c, password[++i]);
        out.put((byte) (0xf0 | code >> 18)).put((byte) (0x80 | code >> 12 & 0x3f))
            .put((byte) (0x80 | code >> 6 & 0x3f)).put((byte) (0x80 | code & 0x3f));
      } else if (Character.isSurrogate(c)) {
        out.put((byte) '?');
      } else {
        out.put((byte) (0xe0 | c >> 12)).put((byte) (0x80 | c >> 6 & 0x3f))
            .put((byte) (0x80 | c & 0x3f));
      }
    }
    out.put((byte) 0);
    return buffer.memory;
  }

  // The exception for a failed call, with OpenSSL's messages from this thread's queue, which is
  // left empty.
  private static EncryptPassException failure(String reason) {
    List<String> texts = new ArrayList<>();
    Memory text = new Memory(256);
    for (long code = C.ERR_get_error(); code != 0; code = C.ERR_get_error()) {
      C.ERR_error_string_n(code, text, text.size());
      texts.add(text.getString(0, "US-ASCII"));
    }
    return new EncryptPassException("encryptpass: " + reason, texts);
  }
}
