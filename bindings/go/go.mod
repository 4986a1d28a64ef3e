module encryptpass

go 1.15
