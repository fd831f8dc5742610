import { useQuery } from '@tanstack/react-query';
import { toJsxRuntime } from 'hast-util-to-jsx-runtime';
import { createLowlight, common } from 'lowlight';
import { Check, Copy, Save } from 'lucide-react';
import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';
import { writeClipboardText } from '../bridge/plugins';
import * as cmd from '../ipc/commands';
import { agentChatSettingsQuery } from '../ipc/queries';
import { notifyFailure, notifySuccess } from '../notify/toast';
import { snippetName } from './format';

const lowlight = createLowlight(common);

// Highlighted only for a language the block names; nothing is guessed.
function highlighted(language: string, code: string) {
  const lang = language.toLowerCase();
  if (!lowlight.registered(lang)) return code;
  try {
    return toJsxRuntime(lowlight.highlight(lang, code), { Fragment, jsx, jsxs });
  } catch {
    return code;
  }
}

// `plain`: drawn without highlighting, for code that is still streaming in.
export const CodeBlock = memo(function CodeBlock({
  language,
  code,
  plain = false,
}: {
  language: string;
  code: string;
  plain?: boolean;
}) {
  const settings = useQuery(agentChatSettingsQuery);
  const canSave = (settings.data as { save_to_file?: unknown } | undefined)?.save_to_file === true;
  const [copied, setCopied] = useState(false);
  const [saving, setSaving] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const body = useMemo(() => (plain ? code : highlighted(language, code)), [plain, language, code]);

  const copy = async () => {
    try {
      await writeClipboardText(code);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1500);
  };
  const save = async () => {
    setSaving(true);
    try {
      const path = await cmd.saveChatSnippet(code, snippetName(language));
      if (typeof path === 'string') notifySuccess('Saved', { description: path });
    } catch (e) {
      notifyFailure("Couldn't save the code block", e);
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="code-block" data-testid="code-block">
      <div className="code-block-header">
        <span>{language}</span>
        <span className="code-block-buttons">
          {canSave && (
            <button type="button" className="link-button" disabled={saving} onClick={save}>
              <Save size={12} /> {saving ? 'Saving…' : 'Save'}
            </button>
          )}
          <button type="button" className="link-button" onClick={copy}>
            {copied ? <Check size={12} /> : <Copy size={12} />} {copied ? 'Copied' : 'Copy'}
          </button>
        </span>
      </div>
      <pre className="code-block-body hljs">
        <code className={`language-${language}`}>{body}</code>
      </pre>
    </div>
  );
});
