// The small controls the device editors are built from: searchable pickers for
// vendor, group and jump host, the accent colour swatches and the tags field.
import * as Popover from '@radix-ui/react-popover';
import { Command } from 'cmdk';
import { Check, ChevronsUpDown, X } from 'lucide-react';
import { useRef, useState, type ReactNode } from 'react';
import type { DeviceMeta } from '../ipc/types';
import { colorCss } from '../lib/colors';
import { COLOR_NAMES } from '../store/preferences';
import { COLOR_LABELS, customVendor, isCustomColor, isLightColor, VENDORS, vendorLabel } from './vendors';

interface ListPickerProps {
  label: ReactNode;
  labelledBy?: string;
  id?: string;
  placeholder: string;
  invalid?: boolean;
  children: (search: string, pick: () => void) => ReactNode;
}

// A button that opens a search field over a list; the caller filters the list.
function ListPicker({ label, labelledBy, id, placeholder, invalid, children }: ListPickerProps) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  return (
    <Popover.Root
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        if (!o) setSearch('');
      }}
    >
      <Popover.Trigger asChild>
        <button
          type="button"
          id={id}
          className="picker-button"
          aria-labelledby={labelledBy && id ? `${labelledBy} ${id}` : labelledBy}
          aria-invalid={invalid || undefined}
        >
          <span className="picker-value">{label}</span>
          <ChevronsUpDown size={14} aria-hidden />
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="picker-popover" align="start" sideOffset={4}>
          <Command shouldFilter={false} loop>
            <Command.Input className="picker-input" placeholder={placeholder} value={search} onValueChange={setSearch} autoFocus />
            <Command.List className="picker-list">{children(search, () => setOpen(false))}</Command.List>
          </Command>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function Item({ selected, onSelect, children, value }: { selected?: boolean; onSelect(): void; children: ReactNode; value: string }) {
  return (
    <Command.Item value={value} onSelect={onSelect} className="palette-item">
      <Check size={14} aria-hidden style={{ visibility: selected ? 'visible' : 'hidden' }} />
      {children}
    </Command.Item>
  );
}

const contains = (text: string, q: string) => text.toLowerCase().includes(q.trim().toLowerCase());

interface ValueProps {
  value: string;
  onChange(v: string): void;
  id?: string;
  labelledBy?: string;
  invalid?: boolean;
}

export function VendorPicker({ value, onChange, ...rest }: ValueProps) {
  return (
    <ListPicker label={vendorLabel(value)} placeholder="Search or type a custom vendor..." {...rest}>
      {(search, close) => {
        const listed = VENDORS.filter((v) => contains(v.label, search) || contains(v.value, search));
        const custom = customVendor(search);
        const pick = (v: string) => {
          onChange(v);
          close();
        };
        return (
          <>
            {listed.map((v) => (
              <Item key={v.value} value={v.value} selected={value === v.value} onSelect={() => pick(v.value)}>
                {v.label}
              </Item>
            ))}
            {custom && 'tag' in custom && (
              <Command.Group heading="Custom vendor (Bring Your Own Policy)" className="palette-group">
                <Item value={`custom:${custom.tag}`} selected={value === custom.tag} onSelect={() => pick(custom.tag)}>
                  Use {custom.tag} — needs a {custom.tag}.yaml policy
                </Item>
              </Command.Group>
            )}
            {listed.length === 0 && !(custom && 'tag' in custom) && (
              <div className="palette-empty">Custom vendor names use lowercase letters, digits, and underscores only.</div>
            )}
          </>
        );
      }}
    </ListPicker>
  );
}

export function GroupPicker({ value, onChange, groups, ...rest }: ValueProps & { groups: string[] }) {
  return (
    <ListPicker label={value || 'Ungrouped'} placeholder="Search or type to create new..." {...rest}>
      {(search, close) => {
        const text = search.trim();
        const pick = (v: string) => {
          onChange(v);
          close();
        };
        const listed = groups.filter((g) => contains(g, text));
        const exists = groups.some((g) => g.toLowerCase() === text.toLowerCase());
        const showRoot = contains('Ungrouped (root)', text);
        return (
          <>
            {showRoot && (
              <Item value="(root)" selected={!value} onSelect={() => pick('')}>
                Ungrouped (root)
              </Item>
            )}
            {listed.map((g) => (
              <Item key={g} value={g} selected={value === g} onSelect={() => pick(g)}>
                {g}
              </Item>
            ))}
            {text && !exists && (
              <Command.Group heading="Create new" className="palette-group">
                <Item value={`create:${text}`} onSelect={() => pick(text)}>
                  Create {text}
                </Item>
              </Command.Group>
            )}
            {!showRoot && listed.length === 0 && !(text && !exists) && <div className="palette-empty">No groups match.</div>}
          </>
        );
      }}
    </ListPicker>
  );
}

export function JumpHostPicker({
  value,
  onChange,
  options,
  allowDirect,
  emptyText = 'No matching device.',
  ...rest
}: ValueProps & { options: DeviceMeta[]; allowDirect: boolean; emptyText?: string }) {
  const chosen = options.find((d) => d.id === value);
  const label = !value ? (allowDirect ? 'Direct connection' : 'Pick a jump host') : (
    <>
      <span className="mono">{value}</span>{' '}
      <span className="text-muted">{chosen ? `${chosen.host}:${chosen.port}` : '(unknown device)'}</span>
    </>
  );
  return (
    <ListPicker label={label} placeholder="Search by name or host..." {...rest}>
      {(search, close) => {
        const pick = (v: string) => {
          onChange(v);
          close();
        };
        const listed = options.filter((d) => contains(d.id, search) || contains(d.host, search));
        // Entries that do not match the search are left out, so Enter never picks
        // one the user did not ask for.
        const showDirect = allowDirect && contains('Direct connection', search);
        const showUnknown = Boolean(value) && !chosen && contains(value, search);
        return (
          <>
            {showDirect && (
              <Item value="(direct)" selected={!value} onSelect={() => pick('')}>
                Direct connection
              </Item>
            )}
            {showUnknown && (
              <Item value={`unknown:${value}`} selected onSelect={() => pick(value)}>
                <span className="mono">{value}</span> <span className="text-muted">(unknown device)</span>
              </Item>
            )}
            {listed.map((d) => (
              <Item key={d.id} value={d.id} selected={value === d.id} onSelect={() => pick(d.id)}>
                <span className="mono">{d.id}</span>
                <span className="text-muted">
                  {d.host}:{d.port}
                </span>
              </Item>
            ))}
            {listed.length === 0 && !showDirect && !showUnknown && <div className="palette-empty">{emptyText}</div>}
          </>
        );
      }}
    </ListPicker>
  );
}

export function AccentColorPicker({ value, onChange }: { value: string; onChange(v: string): void }) {
  const input = useRef<HTMLInputElement>(null);
  const custom = isCustomColor(value) ? value.toLowerCase() : null;
  const swatch = (key: string, label: string, checked: boolean, onPick: () => void, bg: string | null, title?: string) => (
    <button
      key={key}
      type="button"
      role="radio"
      aria-checked={checked}
      aria-label={label}
      title={title ?? label}
      className={`swatch${checked ? ' is-checked' : ''}`}
      style={bg ? { background: bg } : undefined}
      onClick={onPick}
    >
      {checked && (
        <Check size={12} aria-hidden color={bg && custom && key === 'custom' && isLightColor(custom) ? '#111' : '#fff'} />
      )}
    </button>
  );
  return (
    <div className="swatches">
      <div role="radiogroup" aria-label="Accent color" className="swatch-row">
        {swatch('none', 'No color', !value || (!custom && !(COLOR_NAMES as readonly string[]).includes(value)), () => onChange(''), null)}
        {COLOR_NAMES.map((c) => swatch(c, COLOR_LABELS[c], value === c, () => onChange(c), colorCss(c)))}
        {swatch(
          'custom',
          'Custom color',
          Boolean(custom),
          () => {
            if (!custom) onChange('#3b82f6');
            input.current?.click();
          },
          custom ?? 'conic-gradient(red, yellow, lime, cyan, blue, magenta, red)',
          custom ? `Custom (${custom}) — doesn't adapt to light/dark` : 'Custom color…',
        )}
      </div>
      <input
        ref={input}
        type="color"
        className="sr-only"
        tabIndex={-1}
        aria-hidden
        value={custom ?? '#3b82f6'}
        onChange={(e) => onChange(e.target.value.toLowerCase())}
      />
      {custom && <span className="mono text-xs">{custom}</span>}
    </div>
  );
}

export function TagsInput({ value, onChange, id }: { value: string[]; onChange(v: string[]): void; id?: string }) {
  const [text, setText] = useState('');
  const add = () => {
    const t = text.trim();
    if (t && !value.includes(t)) onChange([...value, t]);
    setText('');
  };
  return (
    <div className="tags-input">
      {value.map((t) => (
        <span key={t} className="tag-chip">
          {t}
          <button type="button" aria-label={`Remove tag ${t}`} onClick={() => onChange(value.filter((x) => x !== t))}>
            <X size={10} aria-hidden />
          </button>
        </span>
      ))}
      <input
        id={id}
        className="tags-field"
        value={text}
        placeholder={value.length === 0 ? 'Add tags (Enter)' : undefined}
        onChange={(e) => setText(e.target.value)}
        onBlur={add}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ',') {
            e.preventDefault();
            add();
          } else if (e.key === 'Backspace' && text === '' && value.length > 0) {
            onChange(value.slice(0, -1));
          }
        }}
      />
    </div>
  );
}
