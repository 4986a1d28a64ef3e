module encrypt_pass/examples/go

go 1.15

require encryptpass v0.0.0

// The binding in this source tree; a project of its own names its copy.
replace encryptpass => ../../bindings/go
