// epwd_host prints the encrypted-password record for a password read from
// standard input.
//
//	printf '%s' "$PASSWORD" | epwd_host PUBLIC_KEY.pem KEY_VERSION [--oaep]
//
// A KEY_VERSION that is a decimal integer is sent as a JSON number, anything
// else as a JSON string. One trailing newline of the password is dropped.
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
	oaep := len(args) == 3 && args[2] == "--oaep"
	if len(args) != 2 && !oaep {
		fmt.Fprintln(os.Stderr, "usage: epwd_host PUBLIC_KEY.pem KEY_VERSION [--oaep] < password")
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
	if oaep {
		encryptpass.SetPadding(encryptpass.OAEP)
	}
	record, err := encryptpass.GenerateEpwd(password, key, jsonVersion(args[1]))
	if err != nil {
		fmt.Fprintln(os.Stderr, "epwd_host:", err)
		os.Exit(1)
	}
	fmt.Println(record)
}
