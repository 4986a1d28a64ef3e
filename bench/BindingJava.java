// encryptpass.EncryptPass.generateEpwd calls per second of wall clock on
// THREADS new threads, N calls each, after the main thread's warm-up: the
// Java side of the language packages' benchmark (bench/README.md). The
// password a char[], as Java hands one over.
//
//   java -cp jna.jar:CLASSES BindingJava KEY.pem N THREADS
import encryptpass.EncryptPass;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.CyclicBarrier;

public final class BindingJava {
  private BindingJava() {}

  public static void main(String[] args) throws Exception {
    String key = new String(Files.readAllBytes(Paths.get(args[0])), StandardCharsets.US_ASCII);
    int n = Integer.parseInt(args[1]);
    int threads = Integer.parseInt(args[2]);
    char[] password = "correct horse battery staple".toCharArray();
    String given = System.getenv().getOrDefault("ENCRYPT_PASS_BENCH_WARMUP", "");
    int warmUp = given.equals("tenth") ? n / 10 : given.isEmpty() ? 20000 : Integer.parseInt(given);
    for (int i = 0; i < warmUp; i++) {
      EncryptPass.generateEpwd(password, key, "1");
    }
    // The threads start, then all begin together; the clock runs from their
    // beginning to the last one's end.
    CyclicBarrier start = new CyclicBarrier(threads + 1);
    Thread[] workers = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      workers[t] = new Thread(() -> {
        try {
          start.await();
          for (int i = 0; i < n; i++) {
            EncryptPass.generateEpwd(password, key, "1");
          }
        } catch (Exception e) {
          throw new IllegalStateException(e);
        }
      });
      workers[t].start();
    }
    start.await();
    long begin = System.nanoTime();
    for (Thread worker : workers) {
      worker.join();
    }
    System.out.printf("%.0f%n", (double) n * threads / ((System.nanoTime() - begin) / 1e9));
  }
}
