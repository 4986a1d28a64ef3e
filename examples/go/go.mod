module encrypt_pass/examples/go

go 1.19
