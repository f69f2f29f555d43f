import { Button, Card, Paragraph } from '@heroui/react';
import { useState } from 'react';
import { FileIcon, FolderIcon } from '../components/icons';
import { ScreenHeader } from '../components/ScreenHeader';
import { actOnReceived, dismissFiles } from '../commands';
import { formatSize, formatTime } from '../format';
import { distinctKeys } from '../keys';
import { useLocale } from '../locale';
import { useReceivedFiles } from '../subscriptions';
import { TEXTS, type Texts } from '../texts';
import type { ReceivedFile } from '../types';

export function FileCard({
  file,
  t,
  onAct,
}: {
  file: ReceivedFile;
  t: Texts;
  onAct: (inFolder: boolean) => void;
}) {
  const detail = [file.from, formatSize(file.size), formatTime(new Date(file.at))].join(' · ');
  return (
    <li>
      <Card>
        <Card.Content className="min-w-0">
          <Paragraph weight="semibold" truncate title={file.name} data-part="name">
            {file.name}
          </Paragraph>
          <Paragraph size="sm" color="muted" className="tabular-nums" data-part="detail">
            {detail}
          </Paragraph>
          {!file.opens && (
            <Paragraph size="sm" color="muted">
              {t.notOpened}
            </Paragraph>
          )}
        </Card.Content>
        <Card.Footer className="justify-end gap-2">
          <Button size="sm" variant="secondary" onPress={() => onAct(true)}>
            <FolderIcon className="size-4" />
            {t.showInFolder}
          </Button>
          {file.opens && (
            <Button size="sm" variant="primary" onPress={() => onAct(false)}>
              {t.open}
            </Button>
          )}
        </Card.Footer>
      </Card>
    </li>
  );
}

export function FilesView() {
  const locale = useLocale();
  const t = TEXTS[locale];
  const files = useReceivedFiles();
  const keys = distinctKeys(files.map((f) => f.id));
  const [lastError, setLastError] = useState<string | null>(null);

  const act = async (id: string, inFolder: boolean) => {
    setLastError(await actOnReceived(id, inFolder));
  };

  return (
    <div className="flex h-full flex-col bg-background">
      <ScreenHeader
        icon={<FileIcon className="size-5" />}
        title={t.files}
        titleOther={t.filesOther}
        locale={locale}
        shrink
      />
      <ul className="m-0 flex min-h-0 flex-1 list-none flex-col gap-2 overflow-y-auto px-5 py-3">
        {files.map((f, i) => (
          <FileCard key={keys[i]} file={f} t={t} onAct={(inFolder) => void act(f.id, inFolder)} />
        ))}
      </ul>
      <footer className="flex items-center justify-between gap-3 px-5 pt-2 pb-5">
        {lastError !== null ? (
          <Paragraph size="sm" role="alert" className="min-w-0 text-danger">
            {lastError}
          </Paragraph>
        ) : (
          <Paragraph size="sm" color="muted" className="min-w-0">
            {t.savedIn}
          </Paragraph>
        )}
        <Button variant="primary" onPress={dismissFiles}>
          {t.close}
        </Button>
      </footer>
    </div>
  );
}
