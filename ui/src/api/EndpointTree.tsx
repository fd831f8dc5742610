// A folder of requests as rows: method badge and name, sub-folders that fold.
import { ChevronDown, ChevronRight, Trash2 } from 'lucide-react';
import { useCallback, useState } from 'react';
import type { ApiFolder, ApiRequest } from './collections';
import { methodColour } from './variables';

export function MethodBadge({ method }: { method: string }) {
  return (
    <span className="api-method-badge" style={{ color: methodColour(method) }}>
      {method.toUpperCase()}
    </span>
  );
}

export function ApiEndpointTree({
  folder,
  depth,
  collapsed,
  onToggle,
  onPick,
  onDelete,
}: {
  folder: ApiFolder;
  depth: number;
  collapsed: ReadonlySet<string>;
  onToggle(folderId: string): void;
  onPick(request: ApiRequest): void;
  onDelete?(request: ApiRequest): void;
}) {
  const indent = 12 + 14 * depth;
  return (
    <>
      {folder.requests.map((r) => (
        <div key={r.id} className="api-tree-row" style={{ paddingLeft: indent }}>
          <button
            type="button"
            className="api-tree-request"
            title={r.description ?? r.name}
            onClick={() => onPick(r)}
          >
            <MethodBadge method={r.method} />
            <span className="api-tree-name">{r.name}</span>
          </button>
          {onDelete && (
            <button
              type="button"
              className="icon-button api-hover-button"
              aria-label={`Delete request ${r.name}`}
              title="Delete request"
              onClick={() => onDelete(r)}
            >
              <Trash2 size={12} />
            </button>
          )}
        </div>
      ))}
      {folder.folders.map((f) => {
        const open = !collapsed.has(f.id);
        return (
          <div key={f.id}>
            <button
              type="button"
              className="api-tree-folder"
              style={{ paddingLeft: indent }}
              aria-expanded={open}
              onClick={() => onToggle(f.id)}
            >
              {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
              <span className="api-tree-name">{f.name}</span>
            </button>
            {open && (
              <ApiEndpointTree
                folder={f}
                depth={depth + 1}
                collapsed={collapsed}
                onToggle={onToggle}
                onPick={onPick}
                onDelete={onDelete}
              />
            )}
          </div>
        );
      })}
    </>
  );
}

// A set of ids that a click adds or removes (collapsed folders, expanded rows).
export function useToggleSet(): [Set<string>, (id: string) => void] {
  const [set, setSet] = useState<Set<string>>(() => new Set());
  const toggle = useCallback((id: string) => {
    setSet((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, []);
  return [set, toggle];
}
