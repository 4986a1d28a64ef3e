// SPDX-License-Identifier: MIT
package encryptpass;

import static java.lang.foreign.ValueLayout.ADDRESS;
import static java.lang.foreign.ValueLayout.JAVA_BYTE;
import static java.lang.foreign.ValueLayout.JAVA_INT;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.SymbolLookup;
import java.lang.invoke.MethodHandle;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * The library's calls and OpenSSL's error queue through the Foreign Function &amp; Memory API,
 * final from Java 22: the multi-release jar's {@code META-INF/versions/22} form of this class,
 * which the JVM loads in place of the JNA one. A downcall costs about half of what JNA's direct
 * mapping does (docs/performance.md).
 */
final class Calls {
  /** Which way this class reaches the library (a method: a constant would be compiled in). */
  static String way() {
    return "FFM";
  }

  // The largest modulus OpenSSL's RSA encryption takes, 16384 bits: the room public_encrypt
  // needs for any key it accepts.
  private static final int MAX_CIPHERTEXT = 2048;
  // The library's longest record, 2047 characters, with its NUL.
  private static final long RECORD_ROOM = 2048;

  private static final MethodHandle GENERATE_EPWD;
  private static final MethodHandle PUBLIC_ENCRYPT;
  private static final MethodHandle BASE64;
  private static final MethodHandle CREATE_RSA;
  private static final MethodHandle RSA_FREE;
  private static final MethodHandle ERR_GET_ERROR;
  private static final MethodHandle ERR_ERROR_STRING_N;
  private static final MethodHandle ERR_CLEAR_ERROR;
  private static final MethodHandle FREE;
  private static final MemorySegment PADDING;

  static {
    SymbolLookup library;
    try {
      library = SymbolLookup.libraryLookup(EncryptPass.LIBRARY, Arena.global());
    } catch (IllegalArgumentException error) {
      throw EncryptPass.notLoaded(error.getMessage(), error);
    }
    Linker linker = Linker.nativeLinker();
    // OpenSSL's functions resolve through the library's own handle, in the libcrypto it was
    // built against. The error queue's calls are short and never block: critical.
    Linker.Option critical = Linker.Option.critical(false);
    GENERATE_EPWD = downcall(linker, library, "generate_epwd",
        FunctionDescriptor.of(ADDRESS, ADDRESS, ADDRESS, ADDRESS));
    PUBLIC_ENCRYPT = downcall(linker, library, "public_encrypt",
        FunctionDescriptor.of(JAVA_INT, ADDRESS, JAVA_INT, ADDRESS, ADDRESS));
    BASE64 = downcall(linker, library, "base64", FunctionDescriptor.of(ADDRESS, ADDRESS, JAVA_INT));
    CREATE_RSA = downcall(linker, library, "createRSA", FunctionDescriptor.of(ADDRESS, ADDRESS));
    RSA_FREE = downcall(linker, library, "RSA_free", FunctionDescriptor.ofVoid(ADDRESS));
    ERR_GET_ERROR = downcall(linker, library, "ERR_get_error", FunctionDescriptor.of(JAVA_LONG),
        critical);
    ERR_ERROR_STRING_N = downcall(linker, library, "ERR_error_string_n",
        FunctionDescriptor.ofVoid(JAVA_LONG, ADDRESS, JAVA_LONG), critical);
    ERR_CLEAR_ERROR = downcall(linker, library, "ERR_clear_error", FunctionDescriptor.ofVoid(),
        critical);
    FREE = linker.downcallHandle(linker.defaultLookup().find("free").orElseThrow(),
        FunctionDescriptor.ofVoid(ADDRESS), critical);
    PADDING = find(library, "padding").reinterpret(JAVA_INT.byteSize());
  }

  private Calls() {}

  private static MemorySegment find(SymbolLookup library, String name) {
    return library.find(name).orElseThrow(
        () -> EncryptPass.notLoaded("no symbol " + name + " in it", null));
  }

  private static MethodHandle downcall(Linker linker, SymbolLookup library, String name,
      FunctionDescriptor type, Linker.Option... options) {
    return linker.downcallHandle(find(library, name), type, options);
  }

  // A method handle's own Throwable, which these downcalls never throw but for an Error.
  private static RuntimeException rethrown(Throwable thrown) {
    if (thrown instanceof Error error) {
      throw error;
    }
    if (thrown instanceof RuntimeException unchecked) {
      return unchecked;
    }
    return new IllegalStateException(thrown);
  }

  /** Native memory of {@code size} bytes, freed when unreachable, and one view of it. */
  static final class Block {
    final MemorySegment segment;
    final ByteBuffer view;

    Block(long size) {
      segment = Arena.ofAuto().allocate(size);
      view = segment.asByteBuffer();
    }

    long size() {
      return segment.byteSize();
    }

    void clear(long length) {
      segment.asSlice(0, length).fill((byte) 0);
    }
  }

  static void setPadding(int mode) {
    PADDING.set(JAVA_INT, 0, mode);
  }

  static int padding() {
    return PADDING.get(JAVA_INT, 0);
  }

  /**
   * The record of the C texts at the start of {@code secret} (the password) and at {@code
   * second} in it (the version) under the C text {@code key}, as a string made on the calling
   * thread right after the call; null when the library made none.
   */
  static String generate(Block secret, long second, Block key) {
    MemorySegment record;
    try {
      ERR_CLEAR_ERROR.invokeExact();
      record = (MemorySegment) GENERATE_EPWD.invokeExact(secret.segment, key.segment,
          secret.segment.asSlice(second));
    } catch (Throwable thrown) {
      throw rethrown(thrown);
    }
    return record.address() == 0 ? null : record.reinterpret(RECORD_ROOM).getString(0);
  }

  /** The first {@code length} bytes of {@code data} encrypted under {@code key}; null if none. */
  static byte[] publicEncrypt(Block data, int length, Block key) {
    try (Arena arena = Arena.ofConfined()) {
      MemorySegment out = arena.allocate(MAX_CIPHERTEXT);
      try {
        ERR_CLEAR_ERROR.invokeExact();
        int written = (int) PUBLIC_ENCRYPT.invokeExact(data.segment, length, key.segment, out);
        return written < 0 ? null : out.asSlice(0, written).toArray(JAVA_BYTE);
      } catch (Throwable thrown) {
        throw rethrown(thrown);
      } finally {
        out.fill((byte) 0);
      }
    }
  }

  /** {@code data}'s Base64 text; null when the library had no memory for it. */
  static String base64(byte[] data) {
    try (Arena arena = Arena.ofConfined()) {
      MemorySegment input = arena.allocate(Math.max(1, data.length));
      MemorySegment.copy(data, 0, input, JAVA_BYTE, 0, data.length);
      MemorySegment text = (MemorySegment) BASE64.invokeExact(input, data.length);
      if (text.address() == 0) {
        return null;
      }
      try {
        // Four characters for each three bytes, and the NUL.
        return text.reinterpret((data.length + 2L) / 3 * 4 + 1).getString(0, StandardCharsets.US_ASCII);
      } finally {
        FREE.invokeExact(text);
      }
    } catch (Throwable thrown) {
      throw rethrown(thrown);
    }
  }

  /** Whether the C text {@code key} is an RSA public key the library can encrypt with. */
  static boolean isUsableKey(Block key) {
    try {
      ERR_CLEAR_ERROR.invokeExact();
      MemorySegment rsa = (MemorySegment) CREATE_RSA.invokeExact(key.segment);
      if (rsa.address() == 0) {
        return false;
      }
      RSA_FREE.invokeExact(rsa);
      return true;
    } catch (Throwable thrown) {
      throw rethrown(thrown);
    }
  }

  /** OpenSSL's messages from this thread's queue, which is left empty. */
  static List<String> drainErrors() {
    List<String> texts = new ArrayList<>();
    try (Arena arena = Arena.ofConfined()) {
      MemorySegment text = arena.allocate(256);
      for (long code = (long) ERR_GET_ERROR.invokeExact(); code != 0;
          code = (long) ERR_GET_ERROR.invokeExact()) {
        ERR_ERROR_STRING_N.invokeExact(code, text, text.byteSize());
        texts.add(text.getString(0, StandardCharsets.US_ASCII));
      }
    } catch (Throwable thrown) {
      throw rethrown(thrown);
    }
    return texts;
  }
}
