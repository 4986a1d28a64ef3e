// SPDX-License-Identifier: MIT
package encryptpass;

import java.lang.ref.Reference;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Objects;
import java.util.concurrent.atomic.AtomicReferenceArray;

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
 * <p>The library is loaded by its SONAME, {@code libencrypt_pass.so.1} (Debian's
 * libencrypt-pass1), when this class is first used: through JNA (direct mapping), or on Java 22
 * and later through the Foreign Function &amp; Memory API, where the jar has that part; the system
 * property {@code encryptpass.library} or the environment variable {@code ENCRYPT_PASS_LIBRARY}
 * names another file to load instead. Loading fails with an {@link UnsatisfiedLinkError} that
 * names the file.
 *
 * <p>Secrets: a {@code char[]} or {@code byte[]} password is copied only into a native buffer of
 * this class's own, which is zeroed at the end of every call, whatever its outcome; wipe your
 * array when you are done with it. A {@code String} password is immutable: the JVM keeps it and
 * its copies where nothing can wipe them.
 *
 * <p>Threads: every method may be called from any thread, platform or virtual. The record lives
 * in the calling OS thread's buffer until that thread calls again; it becomes a Java {@code
 * String} right after the native call, before anything can run on that thread (a virtual thread
 * stays on its carrier through a native call and moves only when it blocks), so what this class
 * returns is always the caller's own record.
 */
public final class EncryptPass {
  /** The library version this package belongs to. */
  public static final String VERSION = "1.5.0";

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

  static {
    // The library is loaded here, when this class is first used.
    Calls.padding();
  }

  private EncryptPass() {}

  private static String libraryName() {
    String name = System.getProperty("encryptpass.library");
    if (name == null || name.isEmpty()) {
      name = System.getenv("ENCRYPT_PASS_LIBRARY");
    }
    return name == null || name.isEmpty() ? "libencrypt_pass.so.1" : name;
  }

  // The error for a library that could not be loaded, with why: the same from either form of
  // Calls.
  static UnsatisfiedLinkError notLoaded(String why, Throwable cause) {
    UnsatisfiedLinkError explained = new UnsatisfiedLinkError("encryptpass: cannot load "
        + LIBRARY + " (" + why + "). Install the library (Debian:"
        + " libencrypt-pass1), or set ENCRYPT_PASS_LIBRARY to its path.");
    explained.initCause(cause);
    return explained;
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
    Calls.setPadding(mode);
  }

  /** The padding mode of later calls, as the library's integer value. */
  public static int getPadding() {
    return Calls.padding();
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
    byte[] version = cText(kvnopub, "kvnopub");
    return generate(utf8Secret(password, version), publicKeyPem);
  }

  /** The same, with the key's version as an integer. */
  public static String generateEpwd(char[] password, String publicKeyPem, long kvnopub) {
    return generateEpwd(password, publicKeyPem, Long.toString(kvnopub));
  }

  /** The same for a password given as bytes (UTF-8, or any bytes but NUL). */
  public static String generateEpwd(byte[] password, String publicKeyPem, String kvnopub) {
    Objects.requireNonNull(password, "password");
    byte[] version = cText(kvnopub, "kvnopub");
    return generate(secret(password, true, "password", version), publicKeyPem);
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
    KeyText key = keyText(publicKeyPem);
    Secret plain = secret(data, false, "data", new byte[0]);
    try {
      byte[] encrypted = Calls.publicEncrypt(plain.block, data.length, key.text);
      Reference.reachabilityFence(key);
      if (encrypted == null) {
        throw failure("encryption failed: the key is not usable, the data is too long for it,"
            + " or the padding mode is refused");
      }
      return encrypted;
    } finally {
      plain.wipe();
    }
  }

  /** {@code data} (any bytes) as standard Base64 text with '=' padding. */
  public static String base64(byte[] data) {
    Objects.requireNonNull(data, "data");
    String text = Calls.base64(data);
    if (text == null) {
      throw new OutOfMemoryError("encryptpass: base64: no memory");
    }
    return text;
  }

  /**
   * Returns when {@code publicKeyPem} is a PEM RSA public key that the library can encrypt with
   * (what every other call requires).
   *
   * @throws EncryptPassException otherwise
   */
  public static void checkKey(String publicKeyPem) {
    KeyText key = keyText(publicKeyPem);
    boolean usable = Calls.isUsableKey(key.text);
    Reference.reachabilityFence(key);
    if (!usable) {
      throw failure("not a usable RSA public key (PEM SubjectPublicKeyInfo)");
    }
  }

  // The C text of the last key passed, for the next call from any thread: a host passes the
  // same key again and again, and comparing it with the last one costs less than encoding it.
  // The library only reads it. Never a password's. One for the process, not one a thread: a
  // thread's first call then takes the same path as its thousandth, where a per-thread value
  // would be made on first use (and HotSpot would throw away code compiled without that branch
  // each time a new thread came).
  private static final class KeyText {
    final String pem;
    final Calls.Block text;

    KeyText(String pem) {
      byte[] bytes = cText(pem, "publicKeyPem");
      this.pem = pem;
      text = new Calls.Block(bytes.length);
      text.view.put(bytes);
    }
  }

  private static volatile KeyText lastKey;

  private static KeyText keyText(String publicKeyPem) {
    KeyText last = lastKey;
    if (last != null && last.pem.equals(publicKeyPem)) {
      return last;
    }
    KeyText key = new KeyText(publicKeyPem);
    lastKey = key;
    return key;
  }

  // |secret| holds the password's C text, then the version's.
  private static String generate(Secret secret, String publicKeyPem) {
    try {
      KeyText key = keyText(publicKeyPem);
      // Made into a string on the calling thread, before anything else can run on it.
      String record = Calls.generate(secret.block, secret.second, key.text);
      // The key's memory stays until the call is over: another thread may have replaced it.
      Reference.reachabilityFence(key);
      if (record == null) {
        throw failure("no record: the key is not a usable RSA public key of at most 8192 bits,"
            + " the password is too long for it, the padding mode is refused, or the record is"
            + " too long");
      }
      return record;
    } finally {
      secret.wipe();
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

  // A secret's C text, with room after it for a second text (the version), in native memory
  // that a call borrows: it is written through a view of the memory, so that the secret has no
  // copy on the Java heap, and zeroed by wipe() whatever the call's outcome, so that between
  // calls it holds zeros.
  private static final class Secret {
    final Calls.Block block;
    final ByteBuffer view;
    final int slot;
    long used;
    long second;

    Secret(long size, int slot) {
      block = new Calls.Block(size);
      view = block.view;
      this.slot = slot;
    }

    void wipe() {
      block.clear(used);
      used = 0;
      if (slot >= 0) {
        SECRETS.set(slot, this);
      }
    }
  }

  // The Secrets that calls borrow, made once: one from the slot that the thread's id picks,
  // or the next free one. Not one kept per thread: a thread's first call then runs the same
  // code as its thousandth (a per-thread value is made on first use, and HotSpot throws away
  // code compiled without that branch each time a new thread comes), and not one made per call
  // (JNA's native memory registers a cleaner, which it serialises across threads). Slots are 16
  // references apart, a cache line each, so that threads do not share one.
  private static final int SLOTS = 64;
  private static final int STRIDE = 16;
  private static final AtomicReferenceArray<Secret> SECRETS =
      new AtomicReferenceArray<>(SLOTS * STRIDE);

  static {
    for (int i = 0; i < SLOTS; i++) {
      SECRETS.set(i * STRIDE, new Secret(256, i * STRIDE));
    }
  }

  // A Secret with room for |size| bytes: a free one of the pool's (replaced with a larger one
  // for a longer secret: the old one holds zeros), or, with every slot busy, one of its own.
  private static Secret borrow(long size) {
    int first = (int) Thread.currentThread().getId();
    for (int i = 0; i < SLOTS; i++) {
      int slot = ((first + i) & (SLOTS - 1)) * STRIDE;
      Secret secret = SECRETS.getAndSet(slot, null);
      if (secret != null) {
        if (secret.block.size() < size) {
          secret = new Secret(Long.highestOneBit(size) << 1, slot);
        }
        secret.used = size;
        return secret;
      }
    }
    Secret own = new Secret(size, -1);
    own.used = size;
    return own;
  }

  // |bytes| as a C text in a Secret, then |after| (refused, with |text|, if they hold a NUL).
  private static Secret secret(byte[] bytes, boolean text, String name, byte[] after) {
    if (text) {
      for (byte b : bytes) {
        if (b == 0) {
          throw new EncryptPassException("encryptpass: " + name + " holds a NUL byte",
              new ArrayList<>());
        }
      }
    }
    Secret secret = borrow(bytes.length + 1L + after.length);
    ByteBuffer out = secret.view;
    out.clear();
    out.put(bytes).put((byte) 0);
    secret.second = bytes.length + 1L;
    out.put(after);
    return secret;
  }

  // The UTF-8 of |password| written straight into native memory of ours, NUL-terminated, with
  // no copy on the Java heap, then |version|; a lone surrogate becomes '?', as String.getBytes
  // makes it.
  private static Secret utf8Secret(char[] password, byte[] version) {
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
    Secret secret = borrow(size + 1 + version.length);
    // Through the view of the native memory: its puts write there directly.
    ByteBuffer out = secret.view;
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
    secret.second = size + 1;
    out.put(version);
    return secret;
  }

  // The exception for a failed call, with OpenSSL's messages from this thread's queue, which is
  // left empty.
  private static EncryptPassException failure(String reason) {
    return new EncryptPassException("encryptpass: " + reason, Calls.drainErrors());
  }
}
