// SPDX-License-Identifier: MIT
package encryptpass;

import java.io.OutputStream;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.KeyFactory;
import java.security.PrivateKey;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.crypto.Cipher;

/**
 * The package's own tests, without a test framework: records from many platform threads and,
 * on Java 21 and later, virtual threads, each decrypted by the JDK's Cipher to its caller's
 * password; every failure an EncryptPassException; README.md's example, its record read by
 * Python's json module (the JDK has none). KEY_DIR (the first argument) holds the
 * TEST-ONLY keys rsa2048.pub.pem, rsa2048.pem and ec.pub.pem. Exits 1 on the first failure.
 */
public final class EncryptPassTest {
  private static String publicKey;
  private static PrivateKey privateKey;
  private static int checks;

  private EncryptPassTest() {}

  private static void check(boolean ok, String what) {
    if (!ok) {
      throw new AssertionError(what);
    }
    checks++;
  }

  private static String member(String record, String name) {
    Matcher m = Pattern.compile("\"" + name + "\":(\"([^\"]*)\"|[^,}]*)").matcher(record);
    if (!m.find()) {
      throw new AssertionError("no " + name + " in " + record);
    }
    return m.group(2) != null ? m.group(2) : m.group(1);
  }

  // The password in |record|, as the JDK decrypts it.
  private static String decrypt(String record, EncryptPass.Padding mode) throws Exception {
    return decryptBase64(member(record, "enc_base64"), mode);
  }

  private static String decryptBase64(String encBase64, EncryptPass.Padding mode) throws Exception {
    Cipher cipher = Cipher.getInstance(mode == EncryptPass.Padding.OAEP
        ? "RSA/ECB/OAEPWithSHA-1AndMGF1Padding" : "RSA/ECB/PKCS1Padding");
    cipher.init(Cipher.DECRYPT_MODE, privateKey);
    byte[] plain = cipher.doFinal(Base64.getDecoder().decode(encBase64));
    return new String(plain, StandardCharsets.UTF_8);
  }

  // The record of |password|, which it wipes, under |publicKeyPem|: README.md's example.
  static String recordOf(char[] password, String publicKeyPem) {
    EncryptPass.setPadding(EncryptPass.Padding.OAEP);   // every later call, process-wide
    try {
      return EncryptPass.generateEpwd(password, publicKeyPem, 7);   // or "\"v7\""
    } finally {
      java.util.Arrays.fill(password, '\0');   // no copy of the password is left
    }
  }

  private static void theReadmesExample() throws Exception {
    char[] password = "hunter2".toCharArray();
    String record = recordOf(password, publicKey);
    EncryptPass.setPadding(EncryptPass.Padding.PKCS1);
    check(new String(password).equals("\0\0\0\0\0\0\0"), "the caller's password wiped");
    // enc_base64, then kvnopub as JSON, as Python's json module reads the record.
    Process python = new ProcessBuilder("python3", "-c", "import json, sys; r = json.load(sys.stdin);"
        + " print(r['enc_base64']); print(json.dumps(r['kvnopub']))")
        .redirectError(ProcessBuilder.Redirect.INHERIT).start();
    try (OutputStream in = python.getOutputStream()) {
      in.write(record.getBytes(StandardCharsets.UTF_8));
    }
    String[] members = new String(python.getInputStream().readAllBytes(), StandardCharsets.UTF_8)
        .split("\n");
    check(python.waitFor() == 0 && members.length == 2, "python3's json module read " + record);
    check(members[1].equals("7"), "kvnopub 7: " + record);
    check(decryptBase64(members[0], EncryptPass.Padding.OAEP).equals("hunter2"), "OAEP: " + record);
  }

  private static void recordsOfEachPasswordForm() throws Exception {
    for (EncryptPass.Padding mode : EncryptPass.Padding.values()) {
      if (mode == EncryptPass.Padding.NONE) {
        continue;
      }
      EncryptPass.setPadding(mode);
      check(EncryptPass.getPadding() == mode.value(), "padding set");
      // ASCII, two-byte, three-byte and a surrogate pair.
      String password = "p\u00e4ss\u20ac w\"rd \ud83d\udd11";
      char[] chars = password.toCharArray();
      String record = EncryptPass.generateEpwd(chars, publicKey, 7);
      check(member(record, "kvnopub").equals("7"), "kvnopub 7: " + record);
      check(member(record, "cipher_size").equals("256"), "cipher_size: " + record);
      check(decrypt(record, mode).equals(password), "char[] password under " + mode);
      check(new String(chars).equals(password), "the caller's char[] is left as it was");
      byte[] bytes = password.getBytes(StandardCharsets.UTF_8);
      check(decrypt(EncryptPass.generateEpwd(bytes, publicKey, "\"v7\""), mode).equals(password),
          "byte[] password under " + mode);
      String record3 = EncryptPass.generateEpwd(password, publicKey, "\"v7\"");
      check(member(record3, "kvnopub").equals("v7"), "kvnopub \"v7\": " + record3);
      check(decrypt(record3, mode).equals(password), "String password under " + mode);
    }
    EncryptPass.setPadding(EncryptPass.Padding.PKCS1);
    // A lone surrogate goes as '?', as String.getBytes sends it.
    String lone = decrypt(EncryptPass.generateEpwd(new char[] {'a', '\ud800', 'b'}, publicKey, 1),
        EncryptPass.Padding.PKCS1);
    check(lone.equals("a?b"), "a lone surrogate: " + lone);
  }

  private static void failuresThrowTheOneException() throws Exception {
    String ec = new String(Files.readAllBytes(keyDir.resolve("ec.pub.pem")), StandardCharsets.US_ASCII);
    Object[][] cases = {
        {"not a key", "pw", "not a key", "1", 1, false},
        {"an EC key", "pw", ec, "1", 1, false},
        {"too long for PKCS#1 v1.5", new String(new char[246]).replace('\0', 'x'), publicKey, "1", 1,
            true},
        {"longer than the buffers the calls share", new String(new char[1000]).replace('\0', 'x'),
            publicKey, "1", 1, true},
        {"a refused padding", "pw", publicKey, "1", 99, false},
        {"a NUL in the password", "p\0w", publicKey, "1", 1, false},
        {"a NUL in the key", "pw", publicKey + "\0", "1", 1, false},
        {"a NUL in kvnopub", "pw", publicKey, "1\0", 1, false},
    };
    for (Object[] c : cases) {
      EncryptPass.setPadding((Integer) c[4]);
      for (int form = 0; form < 3; form++) {
        String password = (String) c[1];
        try {
          if (form == 0) {
            EncryptPass.generateEpwd(password.toCharArray(), (String) c[2], (String) c[3]);
          } else if (form == 1) {
            EncryptPass.generateEpwd(password.getBytes(StandardCharsets.UTF_8), (String) c[2],
                (String) c[3]);
          } else {
            EncryptPass.generateEpwd(password, (String) c[2], (String) c[3]);
          }
          check(false, c[0] + ": no exception");
        } catch (EncryptPassException e) {
          check(e.getMessage().startsWith("encryptpass: "),
              c[0] + ": " + e.getMessage());
          if ((Boolean) c[5]) {
            check(!e.getOpensslErrors().isEmpty() && e.getOpensslErrors().get(0).startsWith("error:"),
                c[0] + ": OpenSSL's reason: " + e.getOpensslErrors());
            check(e.getMessage().contains(e.getOpensslErrors().get(0)), c[0] + ": in the message");
          }
        }
      }
    }
    EncryptPass.setPadding(EncryptPass.Padding.PKCS1);
    EncryptPass.checkKey(publicKey);
    try {
      EncryptPass.checkKey(ec);
      check(false, "checkKey took an EC key");
    } catch (EncryptPassException e) {
      check(e.getMessage().contains("not a usable RSA public key"), e.getMessage());
    }
  }

  private static void publicEncryptAndBase64() throws Exception {
    byte[] data = {'a', 0, 'b', (byte) 0xff};
    byte[] ciphertext = EncryptPass.publicEncrypt(data, publicKey);
    check(ciphertext.length == 256, "ciphertext of the modulus length");
    Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    cipher.init(Cipher.DECRYPT_MODE, privateKey);
    check(java.util.Arrays.equals(cipher.doFinal(ciphertext), data), "publicEncrypt decrypts");
    for (int n = 0; n <= 4; n++) {
      byte[] input = java.util.Arrays.copyOf(data, n);
      check(EncryptPass.base64(input).equals(Base64.getEncoder().encodeToString(input)),
          "base64 of " + n + " bytes");
    }
    try {
      EncryptPass.publicEncrypt(new byte[246], publicKey);
      check(false, "publicEncrypt took 246 bytes under PKCS#1 v1.5");
    } catch (EncryptPassException e) {
      check(!e.getOpensslErrors().isEmpty(), "OpenSSL's reason: " + e.getMessage());
    }
  }

  // |workers| threads of |calls| records each, every one checked against its caller's own
  // password and version; the number not the caller's.
  private static int recordsFrom(ExecutorService pool, int workers, int calls) throws Exception {
    AtomicInteger wrong = new AtomicInteger();
    List<Future<?>> done = new ArrayList<>();
    for (int t = 0; t < workers; t++) {
      final int worker = t;
      done.add(pool.submit(() -> {
        for (int i = 0; i < calls; i++) {
          String password = "worker " + worker + " call " + i;
          String record = EncryptPass.generateEpwd(password.toCharArray(), publicKey,
              worker * calls + i);
          // Let the others run between the call and the check.
          Thread.yield();
          if (!member(record, "kvnopub").equals(Integer.toString(worker * calls + i))
              || !decrypt(record, EncryptPass.Padding.PKCS1).equals(password)) {
            wrong.incrementAndGet();
          }
        }
        return null;
      }));
    }
    for (Future<?> f : done) {
      f.get();
    }
    pool.shutdown();
    return wrong.get();
  }

  private static void everyThreadGetsItsOwnRecord() throws Exception {
    // More threads than the calls' shared buffers (64): some calls take one of their own.
    int wrong = recordsFrom(Executors.newFixedThreadPool(96), 96, 25);
    check(wrong == 0, wrong + " records of 96 platform threads not the caller's");
    System.out.println("ok: 96 platform threads x 25 records, each its caller's own");
    // Virtual threads, from Java 21 on, asked for by name: the bytecode is Java 11's.
    if (Runtime.version().feature() < 21) {
      System.out.println("NOT RUN: virtual threads: Java " + Runtime.version().feature()
          + " has none (21 and later)");
      return;
    }
    Method virtual = Executors.class.getMethod("newVirtualThreadPerTaskExecutor");
    wrong = recordsFrom((ExecutorService) virtual.invoke(null), 256, 4);
    check(wrong == 0, wrong + " records of 256 virtual threads not the caller's");
    System.out.println("ok: 256 virtual threads x 4 records, each its caller's own");
  }

  private static Path keyDir;

  public static void main(String[] args) throws Exception {
    keyDir = Paths.get(args[0]);
    publicKey = new String(Files.readAllBytes(keyDir.resolve("rsa2048.pub.pem")),
        StandardCharsets.US_ASCII);
    String pem = new String(Files.readAllBytes(keyDir.resolve("rsa2048.pem")), StandardCharsets.US_ASCII);
    String body = pem.replaceAll("-----[A-Z ]+-----", "").replaceAll("\\s", "");
    privateKey = KeyFactory.getInstance("RSA")
        .generatePrivate(new PKCS8EncodedKeySpec(Base64.getDecoder().decode(body)));
    check(EncryptPass.VERSION.matches("[0-9]+\\.[0-9]+\\.[0-9]+"), "VERSION");
    System.out.println("encryptpass " + EncryptPass.VERSION + ", " + EncryptPass.LIBRARY + ", Java "
        + Runtime.version());
    // The jar is built by the JDK that runs this: from Java 22 on, with the Foreign Function &
    // Memory form of the calls, which the JVM then loads in place of JNA's.
    String way = Runtime.version().feature() >= 22 ? "FFM" : "JNA";
    check(Calls.way().equals(way), "the library reached through " + Calls.way() + ", not " + way);
    System.out.println("ok: the library reached through " + Calls.way());
    recordsOfEachPasswordForm();
    System.out.println("ok: char[], byte[] and String passwords, PKCS#1 v1.5 and OAEP");
    theReadmesExample();
    System.out.println("ok: README.md's example, its record read by Python's json module");
    failuresThrowTheOneException();
    System.out.println("ok: every failure an EncryptPassException, with OpenSSL's reasons");
    publicEncryptAndBase64();
    System.out.println("ok: publicEncrypt and base64");
    everyThreadGetsItsOwnRecord();
    System.out.println("ok: " + checks + " checks");
  }
}
