//go:build encryptpass_nopkgconfig
// +build encryptpass_nopkgconfig

package encryptpass

// Built with -tags encryptpass_nopkgconfig: no pkg-config; cgo takes the
// header's folder from CGO_CFLAGS and the link from CGO_LDFLAGS as given
// (-L<dir> -lencrypt_pass -lcrypto).

import "C"
