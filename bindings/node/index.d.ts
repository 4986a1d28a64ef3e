// Types of 'encrypt-pass' (index.mjs).

/** The release of the library this package belongs to. */
export declare const VERSION: string;
/** The file the package loads: the SONAME, unless ENCRYPT_PASS_LIBRARY names another. */
export declare const LIBRARY: string;

/** The RSA padding modes (the library's `padding`). */
export declare const Padding: Readonly<{
  /** PKCS#1 v1.5, the default */
  PKCS1: 1;
  /** raw RSA: the password must be exactly the modulus length */
  NONE: 3;
  /** OAEP with SHA-1 and MGF1-SHA-1, empty label */
  OAEP: 4;
}>;
export type PaddingMode = (typeof Padding)[keyof typeof Padding];

/** A string (taken as UTF-8) or bytes. A Uint8Array password leaves no copy behind. */
export type Text = string | Uint8Array;

/** A call of the library that gave no record. */
export declare class EncryptPassError extends Error {
  constructor(message: string, opensslErrors?: string[]);
  readonly name: 'EncryptPassError';
  /** OpenSSL's messages for the failed call (it can be empty). */
  opensslErrors: string[];
}

/** Sets the padding mode of every later call in the process. */
export declare function setPadding(mode: number): void;
/** The padding mode of later calls. */
export declare function getPadding(): number;

/**
 * The record (one line of JSON) for `password` under the PEM public key
 * `publicKey`; `kvnopub` is JSON text copied verbatim, or an integer.
 * Throws EncryptPassError, or TypeError for a NUL inside a text.
 */
export declare function generateEpwd(password: Text, publicKey: Text, kvnopub: string | number): string;
