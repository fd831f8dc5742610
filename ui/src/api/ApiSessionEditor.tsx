// The controller editor: connection, authentication and its credential
// reference, group and colour; the secret goes once to the core's keychain.
import { Link2, KeyRound, FolderTree, Palette } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useForm, type Resolver } from 'react-hook-form';
import { errorText } from '../bridge/errors';
import { ErrorLine, Field, FormDialog } from '../devices/DialogParts';
import { AccentColorPicker } from '../devices/pickers';
import * as cmd from '../ipc/commands';
import { notifyFailedWith, notifySuccess } from '../notify/toast';
import { refreshApiSessions } from './refresh';
import {
  AUTH_SCHEMES,
  BACKENDS,
  buildSubmission,
  effectiveKind,
  firstFailingTab,
  isGenericStyle,
  newSessionDefaults,
  secretQueryParameters,
  secretLabel,
  sessionToForm,
  SURFACES,
  validateStage1,
  validateStage2,
  vendorPreset,
  VENDORS,
  type ApiSessionFormValues,
  type ApiSessionMeta,
  type EditorTab,
} from './sessionForm';

const TABS: Array<[EditorTab, string, typeof Link2]> = [
  ['connection', 'Connection', Link2],
  ['authentication', 'Authentication', KeyRound],
  ['organization', 'Organization', FolderTree],
  ['appearance', 'Appearance', Palette],
];

const code = (t: string) => <code>{t}</code>;

const VENDOR_NOTES: Record<string, string> = {
  apstra:
    'Login flow: the credentials below fill {{username}}/{{password}}, run “Log in first”, and the API token is captured into {{apstraToken}} automatically. The other requests send it as the AuthToken header.',
  aruba:
    'Login flow: the credentials below fill {{username}}/{{password}} on “Log in first”; the OAuth access token is captured into {{arubaToken}} and sent as a Bearer header. The client_id/client_secret of the token exchange are still entered per session. (For the AI agent, use Bearer with a long-lived key — a runtime token isn’t visible to it.)',
  aci: 'Login flow: the credentials below fill {{username}}/{{password}}, run “Log in first” (aaaLogin), and the token is captured into {{apicToken}} automatically. The other requests send it as the APIC-cookie.',
  sdwan:
    'Login flow: the credentials below fill {{username}}/{{password}}, run “Log in first” (j_security_check), and JSESSIONID is captured into {{jsessionid}} automatically. The other requests carry it as a cookie.',
  fortimanager:
    'JSON-RPC login: the credentials below fill {{username}}/{{password}} on “Log in first”, and the session id is captured into {{fmg_session}}. These are human-only — the AI agent is GET-only and FortiManager is JSON-RPC (POST).',
  fortianalyzer:
    'JSON-RPC login: the credentials below fill {{username}}/{{password}} on “Log in first”, and the session id is captured into {{fmg_session}}. These are human-only — the AI agent is GET-only and FortiAnalyzer is JSON-RPC (POST).',
  netbox:
    'Create a token in NetBox under Profile → API Tokens. Classic tokens are sent as “Authorization: Token <key>” (the preset below — the trailing space in the prefix matters). NetBox 4.4 and later v2 tokens (they start with their “nbt_” prefix) are sent as Bearer instead: switch Auth to “Bearer token” for those.',
};

const plain = { autoCapitalize: 'off', autoCorrect: 'off', spellCheck: false, autoComplete: 'off' } as const;

export function ApiSessionEditor({
  open,
  onOpenChange,
  row,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  row: ApiSessionMeta | null;
}) {
  const editing = row !== null;
  const [tab, setTab] = useState<EditorTab>('connection');
  const [busy, setBusy] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);
  // A controller this dialog added whose key failed to enrol: Save again must
  // not add it a second time (the core would refuse the id), only update it.
  const added = useRef<string | null>(null);
  const resolver: Resolver<ApiSessionFormValues> = async (values) => {
    const errors = validateStage1(values, row);
    const names = Object.keys(errors) as Array<keyof ApiSessionFormValues>;
    if (names.length === 0) return { values, errors: {} };
    return {
      values: {},
      errors: Object.fromEntries(names.map((n) => [n, { type: 'validate', message: errors[n] }])),
    };
  };
  const form = useForm<ApiSessionFormValues>({ defaultValues: newSessionDefaults(), resolver });
  const { register, watch, setValue, formState, handleSubmit, reset, setError } = form;
  const errors = formState.errors;

  useEffect(() => {
    if (!open) return;
    reset(row ? sessionToForm(row) : newSessionDefaults());
    setTab('connection');
    setFormError(null);
    added.current = null;
  }, [open, row]);

  const v = watch();
  const generic = isGenericStyle(v.vendor);
  const kind = effectiveKind(v);
  const scheme = generic ? v.auth_scheme : 'api_key';
  const showCredential = !generic || scheme !== 'none';
  const label = secretLabel(v, editing);
  const secretQuery = secretQueryParameters(v.base_url);
  const id = (f: string) => `api-session-${f}`;

  const submit = handleSubmit(
    async (values) => {
      const stage2 = validateStage2(values, row);
      if (stage2) {
        setError('secret_value', { type: 'validate', message: stage2 });
        return;
      }
      setFormError(null);
      const { targetId, input, enrol } = buildSubmission(values, row);
      setBusy(true);
      try {
        try {
          if (row || added.current === targetId) {
            await cmd.updateApiSession(targetId, input);
            notifySuccess(`API session "${targetId}" updated`);
          } else {
            await cmd.addApiSession(input);
            added.current = targetId;
            notifySuccess(`API session "${values.name}" added`);
          }
          void refreshApiSessions();
        } catch (e) {
          notifyFailedWith(row || added.current === targetId ? 'Failed to update API session' : 'Failed to add API session', e);
          setFormError(errorText(e));
          return;
        }
        if (enrol !== null) {
          try {
            await cmd.enrollApiSessionSecret(targetId, enrol);
            notifySuccess(`API key set for "${targetId}"`);
            void refreshApiSessions();
          } catch (e) {
            notifyFailedWith('Failed to set API key', e);
            setFormError(`Controller saved, but setting the API key failed: ${errorText(e)}`);
            return;
          }
        }
        if (!row) reset(newSessionDefaults());
        onOpenChange(false);
      } finally {
        setBusy(false);
      }
    },
    (errs) => {
      const t = firstFailingTab(Object.fromEntries(Object.entries(errs).map(([k, e]) => [k, e?.message])));
      if (t) setTab(t);
    },
  );

  const pickVendor = (vendor: string) => {
    setValue('vendor', vendor, { shouldDirty: true });
    for (const [k, val] of Object.entries(vendorPreset(vendor)))
      setValue(k as keyof ApiSessionFormValues, val as string, { shouldDirty: true });
  };

  const placeholderFor = (backend: string) => {
    if (backend === 'op') return editing ? 'Leave blank to keep the current op:// reference' : 'op://Vault/Item/api-key';
    if (backend === 'env') return editing ? 'Leave blank to keep the current variable' : 'CORVANE_UNIFI_KEY';
    return editing
      ? 'Leave blank to keep the current credential; paste a new one to rotate'
      : 'Paste the credential (stored in the OS keychain)';
  };

  return (
    <FormDialog
      open={open}
      onClose={() => onOpenChange(false)}
      busy={busy}
      wide
      testId="api-session-editor"
      title={editing ? 'Edit controller' : 'New API controller'}
      description="A REST controller (UniFi & more) you investigate via its API. The API key is stored by reference — the value itself is fetched from the chosen backend at request time."
    >
      <form id="api-session-form" onSubmit={submit} noValidate className="dialog-form api-session-form">
        <div className="vertical-tabs">
          <div role="tablist" aria-orientation="vertical" aria-label="Controller settings" className="vertical-tab-list">
            {TABS.map(([t, text, Icon]) => (
              <button
                key={t}
                type="button"
                role="tab"
                aria-selected={tab === t}
                className={`vertical-tab${tab === t ? ' is-active' : ''}`}
                onClick={() => setTab(t)}
              >
                <Icon size={13} /> {text}
              </button>
            ))}
          </div>
          <div className="dialog-scroll api-editor-scroll" role="tabpanel">
            <section hidden={tab !== 'connection'} aria-label="Connection" className="form-section">
              <Field id={id('id')} label="ID" error={errors.id?.message}>
                <input id={id('id')} className="input" placeholder="office-unifi" disabled={editing} {...plain} {...register('id')} />
              </Field>
              <Field id={id('name')} label="Name" error={errors.name?.message}>
                <input id={id('name')} className="input" placeholder="Office UniFi" {...plain} {...register('name')} />
              </Field>
              <Field id={id('vendor')} label="Vendor" error={errors.vendor?.message}>
                <select id={id('vendor')} className="input" value={v.vendor} onChange={(e) => pickVendor(e.target.value)}>
                  {VENDORS.map(([val, text]) => (
                    <option key={val} value={val}>
                      {text}
                    </option>
                  ))}
                </select>
              </Field>
              {!generic ? (
                <>
                  <Field id={id('kind')} label="API surface" error={errors.kind?.message}>
                    <select id={id('kind')} className="input" {...register('kind')}>
                      {SURFACES.map(([val, text]) => (
                        <option key={val} value={val}>
                          {text}
                        </option>
                      ))}
                    </select>
                  </Field>
                  {kind === 'network_local' && (
                    <Field
                      id={id('host')}
                      label="Controller host"
                      error={errors.host?.message}
                      help={
                        <>
                          Host or host:port — no scheme or path. Any host this machine can reach: LAN, VPN, or a
                          cloud-hosted controller (Azure, AWS). Corvane connects directly over https — a self-hosted
                          Network Application is usually {code(':8443')}, UniFi OS consoles {code('443')}.
                        </>
                      }
                    >
                      <input id={id('host')} className="input" placeholder="unifi.lan:8443 or unifi.example.com:8443" {...plain} {...register('host')} />
                    </Field>
                  )}
                  {kind === 'connector_proxy' && (
                    <Field id={id('console_id')} label="Console ID" error={errors.console_id?.message}>
                      <input id={id('console_id')} className="input" placeholder="AAAA-BBBB-CCCC" {...plain} {...register('console_id')} />
                    </Field>
                  )}
                </>
              ) : (
                <Field id={id('base_url')} label="Base URL" error={errors.base_url?.message}>
                  <input id={id('base_url')} className="input" placeholder="https://api.example.com/v1" {...plain} {...register('base_url')} />
                  {v.base_url.trim().toLowerCase().startsWith('http://') && (
                    <p className="field-warning" role="alert">
                      ⚠ http is unencrypted — fine for local/dev, but any credential is sent in the clear. Prefer https over a network.
                    </p>
                  )}
                  {secretQuery.length > 0 && (
                    <p className="field-warning" role="alert">
                      ⚠ {secretQuery.join(', ')} in the query looks like a credential. The query of a base URL is never
                      sent, and the URL is saved in corvane.toml as typed — remove it here and set the key under
                      Authentication, where it is kept in the keyring.
                    </p>
                  )}
                </Field>
              )}
            </section>
            <section hidden={tab !== 'authentication'} aria-label="Authentication" className="form-section">
              {generic ? (
                <>
                  <Field id={id('auth_scheme')} label="Auth" error={errors.auth_scheme?.message}>
                    <select id={id('auth_scheme')} className="input" {...register('auth_scheme')}>
                      {AUTH_SCHEMES.map(([val, text]) => (
                        <option key={val} value={val}>
                          {text}
                        </option>
                      ))}
                    </select>
                  </Field>
                  {VENDOR_NOTES[v.vendor] && <p className="api-vendor-note">{VENDOR_NOTES[v.vendor]}</p>}
                  {scheme === 'api_key' && (
                    <>
                      <Field id={id('auth_header')} label="Header name" error={errors.auth_header?.message}>
                        <input id={id('auth_header')} className="input" placeholder="X-API-KEY" {...plain} {...register('auth_header')} />
                      </Field>
                      <Field
                        id={id('auth_value_prefix')}
                        label="Value prefix (optional)"
                        help={
                          <>
                            Sent as {code('<prefix><key>')}: a prefix of {code('Token\u00a0')}(trailing space included) yields NetBox’s{' '}
                            {code('Authorization: Token <key>')}. Leave blank to send the bare key.
                          </>
                        }
                      >
                        <input id={id('auth_value_prefix')} className="input" placeholder="Token " {...plain} {...register('auth_value_prefix')} />
                      </Field>
                    </>
                  )}
                  {(scheme === 'basic' || scheme === 'login_credentials') && (
                    <Field id={id('auth_username')} label="Username" error={errors.auth_username?.message}>
                      <input id={id('auth_username')} className="input" placeholder="admin" {...plain} {...register('auth_username')} />
                    </Field>
                  )}
                </>
              ) : (
                <p className="field-help">UniFi controllers authenticate with the {code('X-API-KEY')} header. Set the key below.</p>
              )}
              {showCredential ? (
                <>
                  <Field id={id('backend')} label="Credential backend" error={errors.backend?.message}>
                    <select id={id('backend')} className="input" {...register('backend')}>
                      {BACKENDS.map(([val, text]) => (
                        <option key={val} value={val}>
                          {text}
                        </option>
                      ))}
                    </select>
                  </Field>
                  {v.backend === 'op' ? (
                    <Field id={id('op_reference')} label="1Password reference" error={errors.op_reference?.message}>
                      <input id={id('op_reference')} className="input" placeholder={placeholderFor('op')} {...plain} {...register('op_reference')} />
                    </Field>
                  ) : v.backend === 'env' ? (
                    <Field id={id('env_var')} label="Environment variable" error={errors.env_var?.message}>
                      <input id={id('env_var')} className="input" placeholder={placeholderFor('env')} {...plain} {...register('env_var')} />
                    </Field>
                  ) : (
                    <Field id={id('secret_value')} label={label} error={errors.secret_value?.message}>
                      <input
                        id={id('secret_value')}
                        type="password"
                        className="input"
                        placeholder={placeholderFor('keyring')}
                        {...plain}
                        autoComplete="new-password"
                        {...register('secret_value')}
                      />
                    </Field>
                  )}
                </>
              ) : (
                <p className="field-help">No credential — this controller is called without authentication.</p>
              )}
            </section>
            <section hidden={tab !== 'organization'} aria-label="Organization" className="form-section">
              <Field id={id('group')} label="Group (optional)" error={errors.group?.message}>
                <input id={id('group')} className="input" placeholder="MSP / ClientA" {...plain} {...register('group')} />
              </Field>
            </section>
            <section hidden={tab !== 'appearance'} aria-label="Appearance" className="form-section">
              <p className="field-label">Accent color</p>
              <AccentColorPicker value={v.color} onChange={(c) => setValue('color', c, { shouldDirty: true })} />
            </section>
          </div>
        </div>
        <ErrorLine text={formError} />
        <div className="dialog-buttons">
          <button type="button" className="button" disabled={busy} onClick={() => onOpenChange(false)}>
            Cancel
          </button>
          <button type="submit" className="button button--primary" disabled={busy}>
            {busy ? 'Saving...' : 'Save'}
          </button>
        </div>
      </form>
    </FormDialog>
  );
}
