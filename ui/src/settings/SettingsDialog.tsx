// The settings dialog frame: vertical tabs on the left, the chosen tab on the right.
import {
  Bot,
  Code,
  Cpu,
  Download,
  Globe,
  Info,
  KeyRound,
  ScrollText,
  SlidersHorizontal,
  UserRound,
  type LucideIcon,
} from 'lucide-react';
import { useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { AccountTab } from '../account/AccountTab';
import { Modal, ModalClose, ModalDescription, ModalTitle } from '../lib/Modal';
import { AboutTab } from './AboutTab';
import { AgentChatTab } from './AgentChatTab';
import { DevelopersTab } from './DevelopersTab';
import { GeneralTab } from './GeneralTab';
import { ByokTab, LocalModelsTab } from './ModelProviderSettings';
import { NetworkTab } from './NetworkTab';
import { PoliciesTab } from './PoliciesTab';
import { UpdatesTab } from './UpdatesTab';
import { ui, useInterface } from '../store';
import './settings.css';

interface TabInfo {
  value: string;
  label: string;
  icon: LucideIcon;
  page: () => ReactNode;
}

export const SETTINGS_TABS: TabInfo[] = [
  { value: 'general', label: 'General', icon: SlidersHorizontal, page: () => <GeneralTab /> },
  { value: 'agent-chat', label: 'Agent Chat', icon: Bot, page: () => <AgentChatTab /> },
  { value: 'account', label: 'Account', icon: UserRound, page: () => <AccountTab /> },
  { value: 'byok', label: 'BYOK', icon: KeyRound, page: () => <ByokTab /> },
  { value: 'local-models', label: 'Local models', icon: Cpu, page: () => <LocalModelsTab /> },
  { value: 'policies', label: 'Policies', icon: ScrollText, page: () => <PoliciesTab /> },
  { value: 'network', label: 'Network', icon: Globe, page: () => <NetworkTab /> },
  { value: 'updates', label: 'Updates', icon: Download, page: () => <UpdatesTab /> },
  { value: 'developers', label: 'Developers', icon: Code, page: () => <DevelopersTab /> },
  { value: 'about', label: 'About', icon: Info, page: () => <AboutTab /> },
];

function initialTab(tab: string | null): string {
  return SETTINGS_TABS.some((t) => t.value === tab) ? tab! : 'general';
}

export function SettingsDialogHost() {
  const open = useInterface((s) => s.settingsDialogOpen);
  const initial = useInterface((s) => s.settingsInitialTab);
  // Keyed by the initial tab, so each opening with a tab lands on it.
  return open ? <SettingsDialog key={initial ?? ''} initial={initialTab(initial)} /> : null;
}

function SettingsDialog({ initial }: { initial: string }) {
  const [current, setCurrent] = useState(initial);
  const tabRefs = useRef(new Map<string, HTMLButtonElement>());
  const page = SETTINGS_TABS.find((t) => t.value === current);

  const onTabKey = (e: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const step = e.key === 'ArrowDown' ? 1 : e.key === 'ArrowUp' ? -1 : 0;
    const to = e.key === 'Home' ? 0 : e.key === 'End' ? SETTINGS_TABS.length - 1 : (index + step + SETTINGS_TABS.length) % SETTINGS_TABS.length;
    if (step === 0 && e.key !== 'Home' && e.key !== 'End') return;
    e.preventDefault();
    const next = SETTINGS_TABS[to].value;
    setCurrent(next);
    tabRefs.current.get(next)?.focus();
  };

  return (
    <Modal open onDismiss={() => ui().closeSettingsDialog()} className="dialog settings-dialog" testId="settings-dialog">
      <ModalTitle className="dialog-title">Settings</ModalTitle>
      <ModalDescription className="dialog-text">Per-account preferences.</ModalDescription>
      <div className="settings-body">
        <div role="tablist" aria-label="Settings sections" aria-orientation="vertical" className="settings-tabs">
          {SETTINGS_TABS.map((t, i) => (
            <button
              key={t.value}
              ref={(el) => {
                if (el) tabRefs.current.set(t.value, el);
                else tabRefs.current.delete(t.value);
              }}
              type="button"
              role="tab"
              id={`settings-tab-${t.value}`}
              aria-selected={t.value === current}
              aria-controls="settings-page"
              tabIndex={t.value === current ? 0 : -1}
              className={`settings-tab${t.value === current ? ' is-active' : ''}`}
              onClick={() => setCurrent(t.value)}
              onKeyDown={(e) => onTabKey(e, i)}
            >
              <t.icon size={15} aria-hidden /> {t.label}
            </button>
          ))}
        </div>
        <div role="tabpanel" id="settings-page" aria-labelledby={`settings-tab-${current}`} className="settings-page">
          {page?.page()}
        </div>
      </div>
      <div className="dialog-buttons">
        <ModalClose asChild>
          <button type="button" className="button">
            Close
          </button>
        </ModalClose>
      </div>
    </Modal>
  );
}
