// SPDX-License-Identifier: MIT
package encryptpass;

import java.util.Collections;
import java.util.List;

/**
 * A call of the library that gave no result. {@link #getOpensslErrors()} lists OpenSSL's
 * messages for it, from the calling thread's error queue; it can be empty, since not every
 * failure leaves one. The message is the reason followed by those messages.
 */
public final class EncryptPassException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  private final List<String> opensslErrors;

  EncryptPassException(String reason, List<String> opensslErrors) {
    super(opensslErrors.isEmpty() ? reason : reason + ": " + String.join("; ", opensslErrors));
    this.opensslErrors = Collections.unmodifiableList(opensslErrors);
  }

  /** OpenSSL's messages for the failed call, in the order OpenSSL queued them. */
  public List<String> getOpensslErrors() {
    return opensslErrors;
  }
}
