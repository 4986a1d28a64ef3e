package encryptpass

// Records from many goroutines at once, each checked against the caller's
// own password and version: Go moves goroutines between OS threads, and the
// library's record lives in the buffer of the thread that made it. Run under
// the race detector:
//
//	go test -race
//
// The key pair is made at test time (TEST-ONLY); Go's crypto/rsa decrypts.

import (
	"crypto/rand"
	"crypto/rsa"
	"crypto/sha1"
	"crypto/x509"
	"encoding/base64"
	"encoding/json"
	"encoding/pem"
	"errors"
	"fmt"
	"io"
	"io/ioutil"
	"os"
	"runtime"
	"strings"
	"sync"
	"sync/atomic"
	"testing"
	"time"
)

const (
	goroutines = 64
	calls      = 50
)

var (
	keyOnce    sync.Once
	private    *rsa.PrivateKey
	publicPem  []byte
	keyFailure error
)

func testKey(t testing.TB) ([]byte, *rsa.PrivateKey) {
	keyOnce.Do(func() {
		private, keyFailure = rsa.GenerateKey(rand.Reader, 2048)
		if keyFailure != nil {
			return
		}
		var der []byte
		der, keyFailure = x509.MarshalPKIXPublicKey(&private.PublicKey)
		publicPem = pem.EncodeToMemory(&pem.Block{Type: "PUBLIC KEY", Bytes: der})
	})
	if keyFailure != nil {
		t.Fatal(keyFailure)
	}
	return publicPem, private
}

// TestKeyPair and CheckRecord are testKey and check for the tests of
// package encryptpass_test (readme_test.go), which sees only what is
// exported.
var (
	TestKeyPair = testKey
	CheckRecord = check
)

type record struct {
	Base64Size int             `json:"base64_size"`
	CipherSize int             `json:"cipher_size"`
	EncBase64  string          `json:"enc_base64"`
	Kvnopub    json.RawMessage `json:"kvnopub"`
}

// check returns what is wrong with |text| as the record of |password| and
// |kvnopub|, or "".
func check(text, password, kvnopub string, key *rsa.PrivateKey, mode int) string {
	var r record
	if err := json.Unmarshal([]byte(text), &r); err != nil {
		return fmt.Sprintf("not a record (%v): %q", err, text)
	}
	if string(r.Kvnopub) != kvnopub || r.CipherSize != 256 || r.Base64Size != len(r.EncBase64) {
		return fmt.Sprintf("another call's record: want version %s, got %q", kvnopub, text)
	}
	ciphertext, err := base64.StdEncoding.DecodeString(r.EncBase64)
	if err != nil {
		return err.Error()
	}
	var plain []byte
	if mode == OAEP {
		plain, err = rsa.DecryptOAEP(sha1.New(), nil, key, ciphertext, nil)
	} else {
		plain, err = rsa.DecryptPKCS1v15(nil, key, ciphertext)
	}
	if err != nil || string(plain) != password {
		return fmt.Sprintf("decrypts to %q (%v), want %q", plain, err, password)
	}
	return ""
}

// Under each padding, and under the schedulers a host runs: one processor,
// two, one a core, and goroutines locked to their threads.
func TestEveryGoroutineGetsItsOwnRecord(t *testing.T) {
	public, key := testKey(t)
	cases := []struct {
		mode, procs int
		locked      bool
	}{
		{PKCS1, runtime.NumCPU(), false},
		{OAEP, runtime.NumCPU(), false},
		{PKCS1, 1, false},
		{PKCS1, 2, false},
		{PKCS1, 2, true},
		{PKCS1, runtime.NumCPU(), true},
	}
	defer runtime.GOMAXPROCS(runtime.GOMAXPROCS(0))
	for _, c := range cases {
		t.Run(fmt.Sprintf("padding %d, GOMAXPROCS %d, locked %v", c.mode, c.procs, c.locked), func(t *testing.T) {
			runtime.GOMAXPROCS(c.procs)
			SetPadding(c.mode)
			defer SetPadding(PKCS1)
			if Padding() != c.mode {
				t.Fatalf("Padding() = %d after SetPadding(%d)", Padding(), c.mode)
			}
			var wrong int64
			var first sync.Once
			var wg sync.WaitGroup
			for g := 0; g < goroutines; g++ {
				wg.Add(1)
				go func(g int) {
					defer wg.Done()
					if c.locked {
						runtime.LockOSThread()
						defer runtime.UnlockOSThread()
					}
					for i := 0; i < calls; i++ {
						password := fmt.Sprintf("goroutine %d, call %d", g, i)
						kvnopub := fmt.Sprintf(`"%d-%d"`, g, i)
						text, err := GenerateEpwd([]byte(password), public, kvnopub)
						// Let other goroutines run on this thread before the
						// record is looked at.
						runtime.Gosched()
						why := ""
						if err != nil {
							why = err.Error()
						} else {
							why = check(text, password, kvnopub, key, c.mode)
						}
						if why != "" {
							atomic.AddInt64(&wrong, 1)
							first.Do(func() { t.Error(why) })
						}
					}
				}(g)
			}
			wg.Wait()
			if wrong != 0 {
				t.Fatalf("%d of %d records not the caller's", wrong, goroutines*calls)
			}
		})
	}
}

// A record costs Go one allocation, the string returned: the texts go to C
// as they are and the record comes back through a reused buffer.
func TestOneAllocationARecord(t *testing.T) {
	public, _ := testKey(t)
	password := []byte("correct horse battery staple")
	allocations := testing.AllocsPerRun(200, func() {
		if _, err := GenerateEpwd(password, public, `"v7"`); err != nil {
			t.Fatal(err)
		}
	})
	if allocations != 1 {
		t.Fatalf("%v allocations a record, want 1", allocations)
	}
}

func TestErrors(t *testing.T) {
	public, _ := testKey(t)
	long := make([]byte, 246) // one past PKCS#1 v1.5's limit for 2048 bits
	for i := range long {
		long[i] = 'x'
	}
	cases := []struct {
		name      string
		password  []byte
		key       []byte
		want      error
		hasReason bool
	}{
		{"no key", []byte("pw"), []byte("not a key"), ErrNoRecord, false},
		{"password too long", long, public, ErrNoRecord, true},
		{"NUL in the password", []byte("p\x00w"), public, ErrNul, false},
		{"NUL in the key", []byte("pw"), append([]byte{0}, public...), ErrNul, false},
		{"no key at all", []byte("pw"), nil, ErrNoRecord, false},
	}
	for _, c := range cases {
		_, err := GenerateEpwd(c.password, c.key, "1")
		if !errors.Is(err, c.want) {
			t.Errorf("%s: %v, want %v", c.name, err, c.want)
		}
		if c.hasReason && err != nil && err.Error() == ErrNoRecord.Error() {
			t.Errorf("%s: %v carries no OpenSSL reason", c.name, err)
		}
	}
	if _, err := GenerateEpwd([]byte("pw"), public, "1\x00"); !errors.Is(err, ErrNul) {
		t.Errorf("NUL in the version: %v, want ErrNul", err)
	}
	SetPadding(99)
	defer SetPadding(PKCS1)
	if _, err := GenerateEpwd([]byte("pw"), public, "1"); !errors.Is(err, ErrNoRecord) {
		t.Errorf("padding 99: %v, want ErrNoRecord", err)
	}
}

func TestVersionIsTheHeaders(t *testing.T) {
	if Version != headerVersion {
		t.Fatalf("binding %s, header %s", Version, headerVersion)
	}
}

// benchKey: the key of ENCRYPT_PASS_BENCH_KEY (a PEM file) where it is set,
// so that the benchmark of every language package runs on one key.
func benchKey(b *testing.B) []byte {
	path := os.Getenv("ENCRYPT_PASS_BENCH_KEY")
	if path == "" {
		public, _ := testKey(b)
		return public
	}
	public, err := ioutil.ReadFile(path)
	if err != nil {
		b.Fatal(err)
	}
	return public
}

// BenchmarkGenerateEpwd: one call on the calling goroutine.
func BenchmarkGenerateEpwd(b *testing.B) {
	public := benchKey(b)
	password := []byte("correct horse battery staple")
	b.ResetTimer()
	for i := 0; i < b.N; i++ {
		if _, err := GenerateEpwd(password, public, "1"); err != nil {
			b.Fatal(err)
		}
	}
}

// BenchmarkGenerateEpwdParallel: calls on GOMAXPROCS goroutines at once
// (-test.cpu sets it), b.N calls in all.
func BenchmarkGenerateEpwdParallel(b *testing.B) {
	public := benchKey(b)
	b.ResetTimer()
	b.RunParallel(func(pb *testing.PB) {
		password := []byte("correct horse battery staple")
		for pb.Next() {
			if _, err := GenerateEpwd(password, public, "1"); err != nil {
				b.Error(err)
				return
			}
		}
	})
}

// TestRate is the Go side of the language packages' benchmark
// (bench/README.md), run by scripts/bench.sh with ENCRYPT_PASS_BENCH_RATE=
// "KEY.pem CALLS GOROUTINES" (skipped otherwise): the warm-up calls on this
// goroutine, then GOROUTINES new ones, CALLS calls each, under the default
// GOMAXPROCS; it prints their calls per second of wall clock.
func TestRate(t *testing.T) {
	spec := strings.Fields(os.Getenv("ENCRYPT_PASS_BENCH_RATE"))
	if len(spec) == 0 {
		t.Skip("run by scripts/bench.sh")
	}
	public, err := ioutil.ReadFile(spec[0])
	if err != nil {
		t.Fatal(err)
	}
	var calls, goroutines int
	if _, err := fmt.Sscan(spec[1]+" "+spec[2], &calls, &goroutines); err != nil {
		t.Fatal(err)
	}
	warmUp := 20000
	switch given := os.Getenv("ENCRYPT_PASS_BENCH_WARMUP"); given {
	case "":
	case "tenth":
		warmUp = calls / 10
	default:
		if _, err := fmt.Sscan(given, &warmUp); err != nil {
			t.Fatal(err)
		}
	}
	password := []byte("correct horse battery staple")
	for i := 0; i < warmUp; i++ {
		if _, err := GenerateEpwd(password, public, "1"); err != nil {
			t.Fatal(err)
		}
	}
	// The goroutines start, then all begin together; the clock runs from
	// their beginning to the last one's end.
	var ready, done sync.WaitGroup
	begin := make(chan struct{})
	var failed int64
	for g := 0; g < goroutines; g++ {
		ready.Add(1)
		done.Add(1)
		go func() {
			defer done.Done()
			ready.Done()
			<-begin
			for i := 0; i < calls; i++ {
				if _, err := GenerateEpwd(password, public, "1"); err != nil {
					atomic.AddInt64(&failed, 1)
				}
			}
		}()
	}
	ready.Wait()
	start := time.Now()
	close(begin)
	done.Wait()
	if failed != 0 {
		t.Fatalf("%d calls failed", failed)
	}
	fmt.Printf("%.0f\n", float64(calls*goroutines)/time.Since(start).Seconds())
}

// TestSecretHost is the Go host of the memory scan in tests/secret_scan.py,
// run by it with ENCRYPT_PASS_SECRET_HOST=KEY.pem,keep|wipe (skipped
// otherwise): it reads a password from standard input straight into a
// slice of its own, makes 200 records with it, wipes the slice unless told
// to keep it, says "ready" and waits for its input to close.
func TestSecretHost(t *testing.T) {
	spec := os.Getenv("ENCRYPT_PASS_SECRET_HOST")
	if spec == "" {
		t.Skip("run by tests/secret_scan.py")
	}
	parts := strings.SplitN(spec, ",", 2)
	public, err := ioutil.ReadFile(parts[0])
	if err != nil {
		t.Fatal(err)
	}
	password := make([]byte, 32)
	if _, err := io.ReadFull(os.Stdin, password); err != nil {
		t.Fatal(err)
	}
	for i := 0; i < 200; i++ {
		if _, err := GenerateEpwd(password, public, "1"); err != nil {
			t.Fatal(err)
		}
	}
	if parts[1] == "wipe" {
		for i := range password {
			password[i] = 0
		}
	}
	runtime.GC()
	fmt.Println("ready")
	_, _ = io.Copy(ioutil.Discard, os.Stdin)
	runtime.KeepAlive(password)
}
