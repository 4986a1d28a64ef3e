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
#include <openssl/err.h>
#include <encrypt_pass.h>

// The record, copied to the C heap before control returns to Go, and the
// first OpenSSL error of a failed call, both on the calling thread; NULL
// when there is no record (or no memory for the copy).
static char *epwd_copy(const char *password, const char *public_key, const char *kvnopub,
                       unsigned long *error) {
	ERR_clear_error();
	const char *record = generate_epwd(password, public_key, kvnopub);
	*error = record == NULL ? ERR_get_error() : 0;
	ERR_clear_error();
	return record == NULL ? NULL : strdup(record);
}

// A password's C text, zeroed (through volatile stores, which the compiler
// keeps) before its memory goes back to malloc.
static void wipe_free(char *text, size_t size) {
	volatile char *byte = text;
	while (size--) *byte++ = 0;
	free(text);
}

static void set_padding(int mode) { padding = mode; }
static int get_padding(void) { return padding; }
*/
import "C"

import (
	"bytes"
	"errors"
	"fmt"
	"unsafe"
)

// Version is the release of the library this binding belongs to.
const Version = "1.4.0"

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

// cStrings are |texts| with the NUL that C expects, in memory C allocated,
// to be released with freeAll.
func cStrings(texts ...[]byte) ([]*C.char, error) {
	out := make([]*C.char, 0, len(texts))
	for _, text := range texts {
		if bytes.IndexByte(text, 0) >= 0 {
			freeAll(out)
			return nil, ErrNul
		}
		out = append(out, C.CString(string(text)))
	}
	return out, nil
}

func freeAll(texts []*C.char) {
	for _, text := range texts {
		C.free(unsafe.Pointer(text))
	}
}

// secretText is |password| as a C text in C memory, copied straight from the
// slice: C.CString(string(password)) would leave one copy in Go's heap and
// another in freed C memory. The caller releases it with C.wipe_free.
func secretText(password []byte) (*C.char, error) {
	if bytes.IndexByte(password, 0) >= 0 {
		return nil, ErrNul
	}
	size := len(password) + 1
	text := (*C.char)(C.malloc(C.size_t(size)))
	view := (*[1 << 30]byte)(unsafe.Pointer(text))[:size:size]
	copy(view, password)
	view[len(password)] = 0
	return text, nil
}

// GenerateEpwd returns the record for |password| under the PEM public key
// |publicKey|, with |kvnopub| (a JSON value: "7" a number, `"v7"` a string)
// as the key's version, copied verbatim.
func GenerateEpwd(password, publicKey []byte, kvnopub string) (string, error) {
	secret, err := secretText(password)
	if err != nil {
		return "", err
	}
	defer C.wipe_free(secret, C.size_t(len(password)+1))
	args, err := cStrings(publicKey, []byte(kvnopub))
	if err != nil {
		return "", err
	}
	defer freeAll(args)
	var code C.ulong
	record := C.epwd_copy(secret, args[0], args[1], &code)
	if record == nil {
		if code == 0 {
			return "", ErrNoRecord
		}
		var reason [256]C.char
		C.ERR_error_string_n(code, &reason[0], C.size_t(len(reason)))
		return "", fmt.Errorf("%w: %s", ErrNoRecord, C.GoString(&reason[0]))
	}
	defer C.free(unsafe.Pointer(record))
	return C.GoString(record), nil
}
