package encryptpass_test

// README.md's example, as a user's package calls it: its record checked by
// the package's own tests' check (encoding/json, crypto/rsa).

import (
	"errors"
	"io/ioutil"
	"os"
	"path/filepath"
	"testing"

	"encryptpass" // go.mod: require encryptpass v0.0.0; replace encryptpass => <this folder>
)

// recordOf is the record of password under the public key in keyFile.
func recordOf(password []byte, keyFile string) (string, error) {
	publicKeyPem, err := ioutil.ReadFile(keyFile) // os.ReadFile from Go 1.16 on
	if err != nil {
		return "", err
	}
	encryptpass.SetPadding(encryptpass.OAEP) // every later call, process-wide
	record, err := encryptpass.GenerateEpwd(password, publicKeyPem, "7")
	if errors.Is(err, encryptpass.ErrNoRecord) {
		return "", err // its text carries OpenSSL's reason, where the call left one
	}
	return record, err // nil, or encryptpass.ErrNul
}

func TestTheReadmesExample(t *testing.T) {
	defer encryptpass.SetPadding(encryptpass.PKCS1)
	public, private := encryptpass.TestKeyPair(t)
	dir, err := ioutil.TempDir("", "encryptpass-readme")
	if err != nil {
		t.Fatal(err)
	}
	defer os.RemoveAll(dir)
	keyFile := filepath.Join(dir, "server.pub.pem")
	if err := ioutil.WriteFile(keyFile, public, 0o600); err != nil {
		t.Fatal(err)
	}
	record, err := recordOf([]byte("hunter2"), keyFile)
	if err != nil {
		t.Fatal(err)
	}
	if why := encryptpass.CheckRecord(record, "hunter2", "7", private, encryptpass.OAEP); why != "" {
		t.Fatal(why)
	}
	for _, c := range []struct {
		password []byte
		keyFile  string
		want     error
	}{
		{[]byte("p\x00w"), keyFile, encryptpass.ErrNul},
		{[]byte("pw"), os.DevNull, encryptpass.ErrNoRecord},
	} {
		if _, err := recordOf(c.password, c.keyFile); !errors.Is(err, c.want) {
			t.Errorf("%q, %s: %v, want %v", c.password, c.keyFile, err, c.want)
		}
	}
}
