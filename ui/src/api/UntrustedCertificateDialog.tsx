// The one question asked when a server presents a certificate the system does
// not trust: its fingerprint to check out-of-band, and trusting pins it. Used
// by API requests and by the NetBox sync, which reach servers the same way.
import { AlertTriangle } from 'lucide-react';
import { useRef } from 'react';
import { Modal, ModalDescription, ModalTitle } from '../lib/Modal';

// A transport failure that may be a refused certificate: the caller then asks
// for the pending one.
export function isCertFailure(message: string): boolean {
  return /transport error|error sending request|certificate/i.test(message);
}

export function fingerprintDisplay(hex: string): string {
  return (hex.toUpperCase().match(/.{1,2}/g) ?? []).join(':');
}

export function UntrustedCertificateDialog({
  fingerprint,
  subject,
  trusting,
  onCancel,
  onTrust,
  returnFocus,
}: {
  // 64 hex digits, or null when no question is open.
  fingerprint: string | null;
  // Who presented it, as the user knows it (a base URL, a name).
  subject: string;
  trusting: boolean;
  onCancel: () => void;
  onTrust: () => void;
  // Where the focus goes when it closes, if not back to what had it.
  returnFocus?: () => HTMLElement | null | undefined;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <Modal
      open={fingerprint !== null}
      role="alertdialog"
      testId="api-untrusted-certificate"
      onDismiss={() => !trusting && onCancel()}
      initialFocus={() => cancel.current}
      returnFocus={returnFocus}
    >
          <ModalTitle className="dialog-title">
            <AlertTriangle size={16} /> Untrusted certificate
          </ModalTitle>
          <ModalDescription className="dialog-text">
            {subject || 'This controller'} presented a certificate your system doesn't trust — typically a self-signed controller cert.
          </ModalDescription>
          <div className="api-fingerprint">
            <p className="field-label">SHA-256 fingerprint</p>
            <p className="mono" data-testid="api-fingerprint">
              {fingerprint ? fingerprintDisplay(fingerprint) : ''}
            </p>
          </div>
          <p className="dialog-text">
            <strong>Verify this fingerprint out-of-band</strong> (from the controller itself) before trusting it. Trusting pins this exact
            certificate for this controller; if it ever changes, you'll be asked again.
          </p>
          <div className="dialog-buttons">
            <button ref={cancel} type="button" className="button" disabled={trusting} onClick={onCancel}>
              Cancel
            </button>
            <button type="button" className="button button--primary" disabled={trusting} onClick={onTrust}>
              {trusting ? 'Trusting…' : 'Trust & connect'}
            </button>
          </div>
    </Modal>
  );
}
