// A user's module that tsc must refuse: each line below misuses the
// declarations, and each must be reported.
import { generateEpwd, setPadding } from 'encrypt-pass';
import { EpwdPool } from 'encrypt-pass/pool';

generateEpwd(12345, 'pem', 7);
generateEpwd('pw', 'pem', null);
const length: number = generateEpwd('pw', 'pem', 7);
setPadding('oaep');
new EpwdPool({ size: '8' });
const record: string = new EpwdPool().generate('pw', 'pem', 7);
