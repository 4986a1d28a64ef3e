//go:build !encryptpass_nopkgconfig
// +build !encryptpass_nopkgconfig

package encryptpass

// The header's folder and the link flags of the library and libcrypto, as
// the installed encrypt_pass.pc gives them.

// #cgo pkg-config: encrypt_pass
import "C"
