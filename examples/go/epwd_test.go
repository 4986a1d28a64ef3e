package main

// The trap of a Go host: goroutines move between OS threads, and the record
// lives in the buffer of the thread that made it. Many goroutines on every
// core, thousands of calls: each record must carry its own version and
// decrypt (with Go's own crypto/rsa) to its own password.
//
//	ENCRYPT_PASS_TEST_KEYS=DIR go test
//
// DIR holds rsa2048.pub.pem and its private key rsa2048.pem (PKCS#8).

import (
	"crypto/rsa"
	"crypto/sha1"
	"crypto/x509"
	"encoding/base64"
	"encoding/json"
	"encoding/pem"
	"fmt"
	"io/ioutil"
	"os"
	"path/filepath"
	"runtime"
	"sync"
	"sync/atomic"
	"testing"
)

const (
	goroutines = 64
	calls      = 100
)

func testKeys(t *testing.T) ([]byte, *rsa.PrivateKey) {
	dir := os.Getenv("ENCRYPT_PASS_TEST_KEYS")
	if dir == "" {
		t.Fatal("ENCRYPT_PASS_TEST_KEYS names no folder")
	}
	public, err := ioutil.ReadFile(filepath.Join(dir, "rsa2048.pub.pem"))
	if err != nil {
		t.Fatal(err)
	}
	privatePem, err := ioutil.ReadFile(filepath.Join(dir, "rsa2048.pem"))
	if err != nil {
		t.Fatal(err)
	}
	block, _ := pem.Decode(privatePem)
	if block == nil {
		t.Fatal("rsa2048.pem holds no PEM block")
	}
	parsed, err := x509.ParsePKCS8PrivateKey(block.Bytes)
	if err != nil {
		t.Fatal(err)
	}
	return public, parsed.(*rsa.PrivateKey)
}

type record struct {
	Base64Size int    `json:"base64_size"`
	CipherSize int    `json:"cipher_size"`
	EncBase64  string `json:"enc_base64"`
	Kvnopub    string `json:"kvnopub"`
}

// check returns what is wrong with |text| as the record of |password| and
// |version|, or "".
func check(text, password, version string, key *rsa.PrivateKey, mode int) string {
	var r record
	if err := json.Unmarshal([]byte(text), &r); err != nil {
		return fmt.Sprintf("not a record (%v): %q", err, text)
	}
	if r.Kvnopub != version || r.CipherSize != 256 || r.Base64Size != 344 {
		return fmt.Sprintf("another call's record: want version %s, got %q", version, text)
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

func TestEveryGoroutineGetsItsOwnRecord(t *testing.T) {
	public, private := testKeys(t)
	runtime.GOMAXPROCS(runtime.NumCPU())
	for _, mode := range []int{1, OAEP} {
		t.Run(fmt.Sprintf("padding %d", mode), func(t *testing.T) {
			SetPadding(mode)
			defer SetPadding(1)
			var wrong int64
			var first sync.Once
			var wg sync.WaitGroup
			for g := 0; g < goroutines; g++ {
				wg.Add(1)
				go func(g int) {
					defer wg.Done()
					for i := 0; i < calls; i++ {
						password := fmt.Sprintf("goroutine %d, call %d", g, i)
						version := fmt.Sprintf("%d-%d", g, i)
						text, err := GenerateEpwd([]byte(password), public, `"`+version+`"`)
						if err != nil {
							atomic.AddInt64(&wrong, 1)
							continue
						}
						// Let other goroutines run on this thread before
						// the record is looked at.
						runtime.Gosched()
						if why := check(text, password, version, private, mode); why != "" {
							atomic.AddInt64(&wrong, 1)
							first.Do(func() { t.Error(why) })
						}
					}
				}(g)
			}
			wg.Wait()
			total := goroutines * calls
			t.Logf("%d goroutines x %d calls, GOMAXPROCS %d: %d of %d records wrong",
				goroutines, calls, runtime.GOMAXPROCS(0), atomic.LoadInt64(&wrong), total)
			if atomic.LoadInt64(&wrong) != 0 {
				t.Fatalf("%d of %d records wrong", atomic.LoadInt64(&wrong), total)
			}
		})
	}
}

func TestRefusals(t *testing.T) {
	public, _ := testKeys(t)
	if _, err := GenerateEpwd([]byte("pw"), []byte("not a key"), "1"); err != ErrNoRecord {
		t.Errorf("a text that is no key: %v, want ErrNoRecord", err)
	}
	if _, err := GenerateEpwd([]byte("p\x00w"), public, "1"); err == nil {
		t.Error("a password with a NUL inside was taken")
	}
}
