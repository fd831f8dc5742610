import { MessageSquare, X } from 'lucide-react';
import { ChatPanelBody } from '../chat/hosts';
import { ui, useInterface } from '../store';
import { PanelResizeHandle } from './PanelResizeHandle';
import { CHAT_PANEL, SIDEBAR, chatPanelWidthCss } from './resize';

// The chat panel's place in the frame: a 40 px strip when closed, a resizable
// column when open. The chats themselves live inside it.
export function ChatPanelFrame() {
  const open = useInterface((s) => s.chatPanelOpen);
  const stored = useInterface((s) => s.preferences.chatPanelWidth);
  const sidebar = useInterface((s) => s.preferences.sidebarWidth) ?? SIDEBAR.defaultPx;
  if (!open) {
    return (
      <aside className="side-strip" aria-label="Chat panel (closed)">
        <button type="button" className="icon-button" aria-label="Open chat panel" onClick={() => ui().toggleChatPanel()}>
          <MessageSquare size={16} />
        </button>
      </aside>
    );
  }
  const width = stored ?? CHAT_PANEL.defaultPx;
  return (
    <aside className="chat-panel" aria-label="Chat panel" style={chatPanelWidthCss(stored, sidebar)} data-testid="chat-panel">
      <PanelResizeHandle
        label="Resize chat panel"
        edge="right"
        limits={CHAT_PANEL}
        width={width}
        onWidth={(px) => ui().setChatPanelWidth(px)}
      />
      <ChatPanelBody
        fallback={
          <div className="panel-header">
            <span className="font-medium">Chat</span>
            <button type="button" className="icon-button" aria-label="Close chat panel" onClick={() => ui().toggleChatPanel()}>
              <X size={14} />
            </button>
          </div>
        }
      />
    </aside>
  );
}
