// decrypt_record.mjs: the server's side, with Node's crypto. Reads one
// record on standard input and prints the password it carries.
//
//   node decrypt_record.mjs PRIVATE_KEY.pem pkcs1|oaep < record.json
//
// "oaep" is padding 4 on the host's side: OAEP with SHA-1 and MGF1-SHA-1.
// Since the fix for CVE-2023-46809 (the Marvin attack), Node refuses PKCS#1
// v1.5 decryption (padding 1) on an OpenSSL older than 3.2, which has no
// implicit rejection; it decrypts it then only when started with
// --security-revert=CVE-2023-46809, which reopens that attack. Prefer OAEP.
import { constants, privateDecrypt } from 'node:crypto';
import { readFileSync } from 'node:fs';

const [keyFile, mode] = process.argv.slice(2);
if (!keyFile || !['pkcs1', 'oaep'].includes(mode)) {
  console.error('usage: node decrypt_record.mjs PRIVATE_KEY.pem pkcs1|oaep < record.json');
  process.exit(2);
}
const record = JSON.parse(readFileSync(0, 'utf8'));
const options = mode === 'oaep'
  ? { padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha1' }
  : { padding: constants.RSA_PKCS1_PADDING };
try {
  const password = privateDecrypt({ key: readFileSync(keyFile), ...options },
                                  Buffer.from(record.enc_base64, 'base64'));
  process.stdout.write(password);
} catch (error) {
  console.error(`decrypt_record.mjs: ${error.message}`);
  process.exit(1);
}
