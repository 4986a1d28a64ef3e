// epwd_host prints the encrypted-password record for a password read from
// standard input.
//
//	printf '%s' hunter2 | epwd_host PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none]
//
// A KEY_VERSION that is a decimal integer is sent as a JSON number, anything
// else as a JSON string. One trailing newline of the password is dropped.
// --padding is encrypt-pass's: pkcs1 (the default), oaep (OAEP with SHA-1) or
// none (raw RSA: a password exactly as long as the key).
// It calls the library through the Go binding, bindings/go (package
// encryptpass).
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io/ioutil"
	"os"
	"regexp"

	"encryptpass"
)

var decimal = regexp.MustCompile(`^(0|[1-9][0-9]*)$`)

// paddings are the padding modes that --padding names.
var paddings = map[string]int{
	"pkcs1": encryptpass.PKCS1, "oaep": encryptpass.OAEP, "none": encryptpass.None,
}

// jsonVersion is KEY_VERSION as a JSON value.
func jsonVersion(version string) string {
	if decimal.MatchString(version) {
		return version
	}
	var out bytes.Buffer
	encoder := json.NewEncoder(&out)
	encoder.SetEscapeHTML(false)
	if err := encoder.Encode(version); err != nil {
		panic(err)
	}
	return string(bytes.TrimSuffix(out.Bytes(), []byte("\n")))
}

func main() {
	args := os.Args[1:]
	mode, known := encryptpass.PKCS1, len(args) == 2
	if len(args) == 4 && args[2] == "--padding" {
		mode, known = paddings[args[3]]
	}
	if !known {
		fmt.Fprintln(os.Stderr, "usage: epwd_host PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none] < password")
		os.Exit(2)
	}
	key, err := ioutil.ReadFile(args[0])
	if err != nil {
		fmt.Fprintln(os.Stderr, "epwd_host:", err)
		os.Exit(1)
	}
	password, err := ioutil.ReadAll(os.Stdin)
	if err != nil {
		fmt.Fprintln(os.Stderr, "epwd_host:", err)
		os.Exit(1)
	}
	password = bytes.TrimSuffix(password, []byte("\n"))
	encryptpass.SetPadding(mode)
	record, err := encryptpass.GenerateEpwd(password, key, jsonVersion(args[1]))
	if err != nil {
		fmt.Fprintln(os.Stderr, "epwd_host:", err)
		os.Exit(1)
	}
	fmt.Println(record)
}
