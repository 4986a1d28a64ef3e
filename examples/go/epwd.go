// Package main is an encrypt_pass host in Go, through cgo, linked against
// libencrypt_pass (-lencrypt_pass).
//
// The record lives in the buffer of the OS thread that made it, until that
// thread calls generate_epwd again. Go moves goroutines between OS threads
// at any time, so Go code must never read the record after the cgo call has
// returned: another goroutine may already have run its own call on that
// thread. The C helper below makes the record and copies it in one cgo call,
// which runs on one OS thread from start to end.
package main

/*
#cgo LDFLAGS: -lencrypt_pass
#include <stdlib.h>
#include <string.h>
#include <encrypt_pass.h>

// The record, copied to the C heap before control returns to Go; NULL when
// there is none (or no memory for the copy).
static char *epwd_copy(const char *password, const char *public_key, const char *kvnopub) {
	const char *record = generate_epwd(password, public_key, kvnopub);
	return record == NULL ? NULL : strdup(record);
}

static void set_padding(int mode) { padding = mode; }
*/
import "C"

import (
	"bytes"
	"errors"
	"unsafe"
)

// OAEP is RSA_PKCS1_OAEP_PADDING: OAEP with SHA-1 and MGF1-SHA-1.
const OAEP = 4

// ErrNoRecord is the library's failure: an unusable key, a password too long
// for it, a refused padding mode or a record over 2047 characters.
var ErrNoRecord = errors.New("no record")

// SetPadding sets the library's padding mode for every later call. Set it
// before the calls that should use it: the library does not synchronise it.
func SetPadding(mode int) { C.set_padding(C.int(mode)) }

// cString is |b| with the NUL that C expects, in memory that C allocated.
// Bytes after a NUL inside |b| would never reach the library, so they are
// refused.
func cString(b []byte) (*C.char, error) {
	if bytes.IndexByte(b, 0) >= 0 {
		return nil, errors.New("text holds a NUL byte")
	}
	return C.CString(string(b)), nil
}

// GenerateEpwd returns the record for |password| under the PEM public key
// |publicKey|, with |kvnopub| (a JSON value) as the key's version. It is
// safe from any number of goroutines.
func GenerateEpwd(password, publicKey []byte, kvnopub string) (string, error) {
	texts := [][]byte{password, publicKey, []byte(kvnopub)}
	args := make([]*C.char, len(texts))
	for i, text := range texts {
		arg, err := cString(text)
		if err != nil {
			for _, made := range args[:i] {
				C.free(unsafe.Pointer(made))
			}
			return "", err
		}
		args[i] = arg
	}
	defer func() {
		for _, arg := range args {
			C.free(unsafe.Pointer(arg))
		}
	}()
	record := C.epwd_copy(args[0], args[1], args[2])
	if record == nil {
		return "", ErrNoRecord
	}
	defer C.free(unsafe.Pointer(record))
	return C.GoString(record), nil
}
