// The user's own collections: the block under a controller in the sidebar (with
// the Postman import) and the workspace's "Save" popover.
import * as Popover from '@radix-ui/react-popover';
import { Check, ChevronDown, ChevronRight, FileUp, Plus, Trash2, X } from 'lucide-react';
import { useRef, useState } from 'react';
import { errorText } from '../bridge/errors';
import { fieldValue } from '../lib/fieldValue';
import { notifyError, notifyInfo, notifySuccess } from '../notify/toast';
import {
  countRequests,
  headersForSaving,
  importPostmanCollection,
  POSTMAN_MAX_BYTES,
  type ApiRequest,
  type KeyValue,
} from './collections';
import { ApiEndpointTree, MethodBadge, useToggleSet } from './EndpointTree';
import { apiCollections, useUserCollections } from './store';
import { isWriteMethod, scrubCredentials } from './variables';

export async function importPostmanFile(controller: string, file: { size: number; text(): Promise<string> }) {
  if (file.size > POSTMAN_MAX_BYTES) {
    notifyError('Postman import failed', { description: 'File is too large (max 20 MB).' });
    return;
  }
  try {
    const { collection, warnings } = importPostmanCollection(JSON.parse(await file.text()));
    apiCollections.getState().addCollection(controller, collection);
    const count = countRequests(collection.root);
    if (warnings.length > 0) {
      notifyInfo(`Imported “${collection.name}” (${count} requests, ${warnings.length} note(s))`, {
        description: warnings.slice(0, 3).join(' · '),
      });
    } else {
      notifySuccess(`Imported “${collection.name}” (${count} requests)`);
    }
  } catch (e) {
    // A hostile file (nesting too deep for the engine, say) lands here too.
    notifyError('Postman import failed', { description: errorText(e) });
  }
}

export function UserCollectionsBlock({
  controller,
  depth,
  onPick,
}: {
  controller: string;
  depth: number;
  onPick(request: ApiRequest): void;
}) {
  const collections = useUserCollections(controller);
  const [collapsed, toggle] = useToggleSet();
  const [confirming, setConfirming] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [newName, setNewName] = useState('');
  const file = useRef<HTMLInputElement>(null);
  const indent = 12 + 14 * depth;
  const create = () => {
    if (newName.trim() !== '') apiCollections.getState().createCollection(controller, newName);
    setCreating(false);
    setNewName('');
  };
  return (
    <div data-testid="api-user-collections">
      {collections.map((c) => {
        const open = !collapsed.has(c.id);
        const count = countRequests(c.root);
        return (
          <div key={c.id}>
            <div className="api-tree-row" style={{ paddingLeft: indent }}>
              <button
                type="button"
                className="icon-button"
                aria-label={open ? `Collapse ${c.name}` : `Expand ${c.name}`}
                onClick={() => toggle(c.id)}
              >
                {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
              </button>
              <span className="api-tree-name">{c.name}</span>
              <span className="text-muted text-xs">{count}</span>
              {confirming === c.id ? (
                <>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={`Confirm delete ${c.name}`}
                    title="Confirm delete"
                    onClick={() => {
                      apiCollections.getState().deleteCollection(controller, c.id);
                      setConfirming(null);
                    }}
                  >
                    <Check size={12} />
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label="Cancel delete"
                    title="Cancel"
                    onClick={() => setConfirming(null)}
                  >
                    <X size={12} />
                  </button>
                </>
              ) : (
                <button
                  type="button"
                  className="icon-button api-hover-button"
                  aria-label={`Delete collection ${c.name}`}
                  title="Delete collection"
                  onClick={() => setConfirming(c.id)}
                >
                  <Trash2 size={12} />
                </button>
              )}
            </div>
            {open &&
              (count === 0 ? (
                <p className="empty-text text-xs" style={{ paddingLeft: indent + 14 }}>
                  No saved requests yet — Save from the request builder.
                </p>
              ) : (
                <ApiEndpointTree
                  folder={c.root}
                  depth={depth + 1}
                  collapsed={collapsed}
                  onToggle={toggle}
                  onPick={onPick}
                  onDelete={(r) => apiCollections.getState().deleteRequest(controller, c.id, r.id)}
                />
              ))}
          </div>
        );
      })}
      <div className="api-tree-row" style={{ paddingLeft: indent }}>
        {creating ? (
          <>
            <input
              className="input input--small"
              placeholder="Collection name"
              aria-label="New collection name"
              autoFocus
              value={newName}
              onChange={(e) => setNewName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') create();
                if (e.key === 'Escape') {
                  setCreating(false);
                  setNewName('');
                }
              }}
            />
            <button type="button" className="icon-button" aria-label="Create collection" title="Create" onClick={create}>
              <Check size={12} />
            </button>
          </>
        ) : (
          <>
            <button type="button" className="button button--ghost button--small" onClick={() => setCreating(true)}>
              <Plus size={12} /> New collection
            </button>
            <button type="button" className="button button--ghost button--small" onClick={() => file.current?.click()}>
              <FileUp size={12} /> Import Postman
            </button>
          </>
        )}
        <input
          ref={file}
          type="file"
          accept="application/json,.json"
          hidden
          data-testid="postman-import-input"
          onChange={(e) => {
            const f = e.target.files?.[0];
            e.target.value = '';
            if (f) void importPostmanFile(controller, f);
          }}
        />
      </div>
    </div>
  );
}

const NEW = '__new__';

export function SaveRequestPopover({
  controller,
  method,
  path,
  headers,
  body,
}: {
  controller: string;
  method: string;
  path: string;
  headers: KeyValue[];
  body: string | null;
}) {
  const collections = useUserCollections(controller);
  const [open, setOpen] = useState(false);
  const [name, setName] = useState('');
  const [target, setTarget] = useState(NEW);
  const [newName, setNewName] = useState('');
  const nameInput = useRef<HTMLInputElement>(null);
  const newNameInput = useRef<HTMLInputElement>(null);
  const canSave = name.trim() !== '' && (target !== NEW || newName.trim() !== '');
  const save = () => {
    // The names as their fields hold them now (see fieldValue).
    const nameNow = fieldValue(nameInput, name);
    const newNameNow = fieldValue(newNameInput, newName);
    if (nameNow.trim() === '' || (target === NEW && newNameNow.trim() === '')) return;
    let scrubbed: string[] = [];
    let savedBody = body;
    try {
      if (body !== null) {
        const s = scrubCredentials(body);
        savedBody = s.body;
        scrubbed = s.scrubbed;
      }
    } catch (e) {
      notifyError('Could not save the request', { description: errorText(e) });
      return;
    }
    const h = headersForSaving(headers);
    for (const n of h.scrubbed) if (!scrubbed.includes(n)) scrubbed.push(n);
    const store = apiCollections.getState();
    const id = target === NEW ? store.createCollection(controller, newNameNow) : target;
    store.saveRequest(controller, id, {
      name: nameNow.trim(),
      method,
      path,
      headers: h.headers,
      body: savedBody,
      destructive: isWriteMethod(method),
    });
    if (scrubbed.length > 0) {
      notifyInfo(`Saved with ${scrubbed.join(', ')} replaced by a {{variable}} — credentials are never saved to disk.`);
    }
    notifySuccess(`Saved “${nameNow.trim()}”`);
    setOpen(false);
  };
  const enterSaves = (e: React.KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      save();
    }
  };
  return (
    <Popover.Root
      open={open}
      onOpenChange={(o) => {
        if (o) {
          setName(path.trim() || `${method} request`);
          setTarget(collections[0]?.id ?? NEW);
          setNewName('');
        }
        setOpen(o);
      }}
    >
      <Popover.Trigger asChild>
        <button
          type="button"
          className="button"
          title="Save this request to a collection"
          aria-label="Save request to a collection"
          disabled={path.trim() === '' && (body ?? '').trim() === ''}
        >
          Save
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="popover api-save-popover" align="end" sideOffset={4}>
          <label className="field-label" htmlFor="api-save-name">
            Request name
          </label>
          <div className="api-save-name">
            <MethodBadge method={method} />
            <input
              id="api-save-name"
              ref={nameInput}
              className="input"
              placeholder="List offline APs"
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={enterSaves}
            />
          </div>
          <p className="field-label">Collection</p>
          <div className="api-save-targets">
            {collections.map((c) => (
              <button
                key={c.id}
                type="button"
                className={`button button--small${target === c.id ? ' is-active' : ''}`}
                aria-pressed={target === c.id}
                onClick={() => setTarget(c.id)}
              >
                {c.name}
              </button>
            ))}
            <button
              type="button"
              className={`button button--small${target === NEW ? ' is-active' : ''}`}
              aria-pressed={target === NEW}
              onClick={() => setTarget(NEW)}
            >
              + New collection
            </button>
          </div>
          {target === NEW && (
            <input
              className="input"
              placeholder="Collection name"
              aria-label="New collection name"
              ref={newNameInput}
              value={newName}
              onChange={(e) => setNewName(e.target.value)}
              onKeyDown={enterSaves}
            />
          )}
          <button type="button" className="button button--primary" disabled={!canSave} onClick={save}>
            Save request
          </button>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
