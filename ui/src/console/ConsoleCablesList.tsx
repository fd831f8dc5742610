// The USB console cables at the foot of the devices sidebar; follows hotplug.
import { useQuery } from '@tanstack/react-query';
import { Usb } from 'lucide-react';
import { useState } from 'react';
import { consoleCablesQuery, consoleDriverStatusQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { useEvent } from '../ipc/useEvent';
import { cableLabel } from './cables';
import type { SerialPortInfo } from '../ipc/types';
import { ConsoleConnectDialog } from './ConsoleConnectDialog';
import './console.css';

export function ConsoleCablesList() {
  const cables = useQuery(consoleCablesQuery).data ?? [];
  const missing = useQuery(consoleDriverStatusQuery).data?.missing_drivers ?? [];
  const [chosen, setChosen] = useState<SerialPortInfo | null>(null);

  useEvent('console:plug', () => {
    void queryClient.invalidateQueries({ queryKey: queryKeys.consoleCables });
    void queryClient.invalidateQueries({ queryKey: queryKeys.consoleDriverStatus });
  });

  const dialog = <ConsoleConnectDialog port={chosen} onClose={() => setChosen(null)} />;
  // The dialog stays mounted while it runs, even if the cable's row went.
  if (cables.length === 0 && missing.length === 0) return dialog;
  return (
    <section className="console-cables" aria-label="Console cables" data-testid="console-cables">
      <h3 className="group-heading">Console cables</h3>
      {missing.map((d) => (
        <div key={`${d.chip}-${d.vid}-${d.pid}`} className="driver-alert" role="alert">
          {d.chip} chip detected ({d.vid}/{d.pid}) — driver not loaded
          <p>{d.instruction}</p>
        </div>
      ))}
      {cables.map((c) => (
        <button
          key={c.port_path}
          type="button"
          className="device-row cable-row"
          title={c.port_path}
          onClick={() => setChosen(c)}
        >
          <Usb size={14} aria-hidden />
          <span className="cable-label">{cableLabel(c)}</span>
        </button>
      ))}
      {dialog}
    </section>
  );
}
