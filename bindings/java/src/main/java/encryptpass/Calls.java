// SPDX-License-Identifier: MIT
package encryptpass;

import com.sun.jna.Memory;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Pointer;
import java.nio.ByteBuffer;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * The library's calls and OpenSSL's error queue, through JNA's direct mapping: what {@link
 * EncryptPass} asks of native code, and all of it. On Java 22 and later the jar's {@code
 * META-INF/versions/22} holds this same class through the Foreign Function &amp; Memory API,
 * which the JVM then loads instead (a multi-release jar), where the jar was built with a JDK
 * that has it.
 */
final class Calls {
  /** Which way this class reaches the library (a method: a constant would be compiled in). */
  static String way() {
    return "JNA";
  }

  // The largest modulus OpenSSL's RSA encryption takes, 16384 bits: the room public_encrypt
  // needs for any key it accepts.
  private static final int MAX_CIPHERTEXT = 2048;

  private static final Pointer PADDING;

  static {
    NativeLibrary library;
    try {
      library = NativeLibrary.getInstance(EncryptPass.LIBRARY);
    } catch (UnsatisfiedLinkError error) {
      throw EncryptPass.notLoaded(error.getMessage(), error);
    }
    // OpenSSL's functions resolve through the library's own handle, in the libcrypto it was
    // built against.
    Native.register(C.class, library);
    PADDING = library.getGlobalVariableAddress("padding");
  }

  private Calls() {}

  private static final class C {
    static native Pointer generate_epwd(Pointer password, Pointer publicKey, Pointer kvnopub);

    static native int public_encrypt(Pointer data, int dataLength, Pointer key, Pointer encrypted);

    static native Pointer base64(byte[] input, int length);

    static native Pointer createRSA(Pointer key);

    static native void RSA_free(Pointer rsa);

    static native long ERR_get_error();

    static native void ERR_error_string_n(long code, Pointer buffer, long length);

    static native void ERR_clear_error();

    private C() {}
  }

  /** Native memory of {@code size} bytes, freed when unreachable, and one view of it. */
  static final class Block {
    final Memory memory;
    final ByteBuffer view;

    Block(long size) {
      memory = new Memory(size);
      view = memory.getByteBuffer(0, size);
    }

    long size() {
      return memory.size();
    }

    void clear(long length) {
      memory.clear(length);
    }
  }

  static void setPadding(int mode) {
    PADDING.setInt(0, mode);
  }

  static int padding() {
    return PADDING.getInt(0);
  }

  /**
   * The record of the C texts at the start of {@code secret} (the password) and at {@code
   * second} in it (the version) under the C text {@code key}, as a string made on the calling
   * thread right after the call; null when the library made none.
   */
  static String generate(Block secret, long second, Block key) {
    C.ERR_clear_error();
    Pointer record = C.generate_epwd(secret.memory,
        key.memory, new Pointer(Pointer.nativeValue(secret.memory) + second));
    return record == null ? null : cString(record, StandardCharsets.UTF_8);
  }

  /** The first {@code length} bytes of {@code data} encrypted under {@code key}; null if none. */
  static byte[] publicEncrypt(Block data, int length, Block key) {
    Memory out = new Memory(MAX_CIPHERTEXT);
    try {
      C.ERR_clear_error();
      int written = C.public_encrypt(data.memory, length, key.memory, out);
      return written < 0 ? null : out.getByteArray(0, written);
    } finally {
      out.clear();
    }
  }

  /** {@code data}'s Base64 text; null when the library had no memory for it. */
  static String base64(byte[] data) {
    Pointer text = C.base64(data, data.length);
    if (text == null) {
      return null;
    }
    try {
      return cString(text, StandardCharsets.US_ASCII);
    } finally {
      Native.free(Pointer.nativeValue(text));
    }
  }

  /** Whether the C text {@code key} is an RSA public key the library can encrypt with. */
  static boolean isUsableKey(Block key) {
    C.ERR_clear_error();
    Pointer rsa = C.createRSA(key.memory);
    if (rsa == null) {
      return false;
    }
    C.RSA_free(rsa);
    return true;
  }

  /** OpenSSL's messages from this thread's queue, which is left empty. */
  static List<String> drainErrors() {
    List<String> texts = new ArrayList<>();
    Memory text = new Memory(256);
    for (long code = C.ERR_get_error(); code != 0; code = C.ERR_get_error()) {
      C.ERR_error_string_n(code, text, text.size());
      texts.add(cString(text, StandardCharsets.US_ASCII));
    }
    return texts;
  }

  // The C text at |text| (NUL-terminated) decoded with |charset|, an object: decoding by a
  // charset's name looks it up on every call.
  private static String cString(Pointer text, Charset charset) {
    return new String(text.getByteArray(0, (int) text.indexOf(0, (byte) 0)), charset);
  }
}
