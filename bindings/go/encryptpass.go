// Package encryptpass is the Go binding of encrypt_pass: a password in, an
// encrypted-password record (one line of JSON) out.
//
// cgo finds the library as the installed encrypt_pass.pc names it
// (#cgo pkg-config: encrypt_pass), libcrypto with it, so the program loads
// libencrypt_pass.so.1, the SONAME, at start: Debian's libencrypt-pass-dev,
// or `cmake --install` then ldconfig; for another prefix set
// PKG_CONFIG_PATH=<prefix>/lib/pkgconfig. Without pkg-config, build with
// -tags encryptpass_nopkgconfig and the flags in CGO_CFLAGS and CGO_LDFLAGS
// (CGO_LDFLAGS="-L<dir> -lencrypt_pass -lcrypto"). Run with LD_LIBRARY_PATH
// set where the loader does not look: a program built against it stops
// before main otherwise, the loader saying "libencrypt_pass.so.1: cannot open
// shared object file".
//
// Every function is safe from any number of goroutines. The library keeps
// the record in the calling OS thread's buffer until that thread calls
// again, and Go moves goroutines between OS threads at any time: Go code must
// never read the record after the cgo call has returned. GenerateEpwd makes
// the record and copies it in one cgo call, which runs on one OS thread from
// start to end.
package encryptpass

/*
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <openssl/err.h>
#include <encrypt_pass.h>

enum { EPWD_NO_RECORD = -1, EPWD_NUL = -2, EPWD_NO_MEMORY = -3 };

// When this thread last told its caller to let the Go scheduler run, in
// nanoseconds of CLOCK_MONOTONIC; 0 before its first call.
static __thread long long epwd_last_yield;

// Whether the Go caller should yield to the scheduler now: once a millisecond
// of this thread's calls, never on every call.
static int epwd_yield_due(void) {
	struct timespec now;
	if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
	long long ns = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
	if (epwd_last_yield == 0) epwd_last_yield = ns;
	if (ns - epwd_last_yield < 1000000LL) return 0;
	epwd_last_yield = ns;
	return 1;
}

// One record in one call, so that it is made and copied on one OS thread:
// the three texts (pointer and length, no NUL) are copied with their NULs
// into one allocation, the password's part zeroed before it is freed, and
// the record is copied into |out| (|room| bytes). Returns the record's
// length; or EPWD_NO_RECORD with OpenSSL's first error of the call as text
// in |out| ("" when it left none), EPWD_NUL for a NUL inside a text, or
// EPWD_NO_MEMORY; with whether the caller should yield (see above). Both
// come back as the value: a Go variable whose address went to C would be
// moved to Go's heap, an allocation a call.
struct epwd_outcome {
	long length;
	int yield;
};

static struct epwd_outcome epwd_record(const char *password, size_t password_length, const char *key,
                        size_t key_length, _GoString_ kvnopub, char *out, size_t room) {
	const char *version = _GoStringPtr(kvnopub);
	size_t version_length = _GoStringLen(kvnopub);
	struct epwd_outcome outcome = {EPWD_NUL, 0};
	out[0] = 0;
	if ((password_length && memchr(password, 0, password_length)) ||
	    (key_length && memchr(key, 0, key_length)) ||
	    (version_length && memchr(version, 0, version_length)))
		return outcome;
	outcome.length = EPWD_NO_MEMORY;
	size_t size = password_length + key_length + version_length + 3;
	if (size < password_length) return outcome;
	char *texts = malloc(size);
	if (texts == NULL) return outcome;
	char *key_text = texts + password_length + 1;
	char *version_text = key_text + key_length + 1;
	if (password_length) memcpy(texts, password, password_length);
	texts[password_length] = 0;
	if (key_length) memcpy(key_text, key, key_length);
	key_text[key_length] = 0;
	if (version_length) memcpy(version_text, version, version_length);
	version_text[version_length] = 0;

	ERR_clear_error();
	const char *record = generate_epwd(texts, key_text, version_text);
	outcome.length = EPWD_NO_RECORD;
	if (record != NULL) {
		size_t n = strnlen(record, room);
		if (n < room) {
			memcpy(out, record, n);
			outcome.length = (long)n;
		}
	} else {
		unsigned long code = ERR_get_error();
		if (code != 0) ERR_error_string_n(code, out, room);
	}
	ERR_clear_error();

	// Through volatile stores, which the compiler keeps.
	volatile char *byte = texts;
	for (size_t i = 0; i <= password_length; ++i) byte[i] = 0;
	free(texts);
	outcome.yield = epwd_yield_due();
	return outcome;
}

static void set_padding(int mode) { padding = mode; }
static int get_padding(void) { return padding; }
*/
import "C"

import (
	"errors"
	"fmt"
	"runtime"
	"sync"
	"unsafe"
)

// Version is the release of the library this binding belongs to.
const Version = "1.5.0"

// headerVersion is the release of the header it was compiled against.
const headerVersion = C.ENCRYPT_PASS_VERSION_STRING

// The padding modes (the library's padding).
const (
	PKCS1 = 1 // PKCS#1 v1.5, the default
	None  = 3 // raw RSA: the password must be exactly the modulus length
	OAEP  = 4 // OAEP with SHA-1 and MGF1-SHA-1, empty label
)

// ErrNoRecord is the library's failure: an unusable key, a password too long
// for it, a refused padding mode or a record over 2047 characters. The error
// GenerateEpwd returns wraps it (errors.Is) with OpenSSL's reason, where the
// call left one.
var ErrNoRecord = errors.New("encryptpass: no record")

// ErrNul is returned for a text with a NUL byte inside, which would end it
// early for the library.
var ErrNul = errors.New("encryptpass: text holds a NUL byte")

// SetPadding sets the padding mode of every later call in the process. The
// library does not synchronise it: set it before the calls that should use
// it, not while other goroutines encrypt.
func SetPadding(mode int) { C.set_padding(C.int(mode)) }

// Padding is the padding mode of later calls.
func Padding() int { return int(C.get_padding()) }

// recordRoom is the room for the library's longest record, 2047
// characters, with its NUL; buffers reused from call to call, so that a call
// allocates nothing in Go but the string it returns.
const recordRoom = 2048

var recordBuffers = sync.Pool{New: func() interface{} { return new([recordRoom]byte) }}

// address is where |text|'s bytes start, or nil for an empty slice.
func address(text []byte) *C.char {
	if len(text) == 0 {
		return nil
	}
	return (*C.char)(unsafe.Pointer(&text[0]))
}

// GenerateEpwd returns the record for |password| under the PEM public key
// |publicKey|, with |kvnopub| (a JSON value: "7" a number, `"v7"` a string)
// as the key's version, copied verbatim.
//
// The texts go to C as they are, in one cgo call, which copies them with
// their NULs (the password's copy zeroed before it is freed), makes the
// record and copies it into a buffer of the package's before returning.
// A goroutine that makes one record after another spends nearly all its
// time in C, where the scheduler cannot see it run: its processor would be
// taken from it every 10 ms and handed to another thread, a wake and a
// sleep each time. So a thread's calls yield to the scheduler once a
// millisecond, which shows it the goroutine is alive.
func GenerateEpwd(password, publicKey []byte, kvnopub string) (string, error) {
	out := recordBuffers.Get().(*[recordRoom]byte)
	defer recordBuffers.Put(out)
	outcome := C.epwd_record(address(password), C.size_t(len(password)), address(publicKey),
		C.size_t(len(publicKey)), kvnopub, (*C.char)(unsafe.Pointer(&out[0])), recordRoom)
	if outcome.yield != 0 {
		runtime.Gosched()
	}
	length := outcome.length
	switch {
	case length >= 0:
		return string(out[:length]), nil
	case length == C.EPWD_NUL:
		return "", ErrNul
	case length == C.EPWD_NO_MEMORY:
		return "", fmt.Errorf("%w: out of memory", ErrNoRecord)
	}
	if reason := C.GoString((*C.char)(unsafe.Pointer(&out[0]))); reason != "" {
		return "", fmt.Errorf("%w: %s", ErrNoRecord, reason)
	}
	return "", ErrNoRecord
}
