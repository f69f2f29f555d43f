import { Button, Card, Paragraph } from '@heroui/react';
import { MessageIcon } from '../components/icons';
import { ScreenHeader } from '../components/ScreenHeader';
import { formatTime } from '../format';
import { distinctKeys } from '../keys';
import { useLocale } from '../locale';
import { useMessages } from '../subscriptions';
import { TEXTS } from '../texts';
import type { TeacherMessage } from '../types';

export function MessageCard({
  message,
  ok,
  onDismiss,
}: {
  message: TeacherMessage;
  ok: string;
  onDismiss: () => void;
}) {
  return (
    <li>
      <Card>
        <Card.Content>
          {/* The teacher's text is shown as text; its line breaks are kept. */}
          <p
            className="text-base leading-6 font-normal whitespace-pre-line text-foreground"
            data-part="text"
          >
            {message.text}
          </p>
        </Card.Content>
        <Card.Footer className="justify-between">
          <Paragraph size="sm" color="muted" className="tabular-nums">
            {formatTime(new Date(message.at))}
          </Paragraph>
          <Button size="sm" variant="primary" onPress={onDismiss}>
            {ok}
          </Button>
        </Card.Footer>
      </Card>
    </li>
  );
}

export function MessageView() {
  const locale = useLocale();
  const t = TEXTS[locale];
  const [messages, dismiss] = useMessages();
  const keys = distinctKeys(messages.map((m) => m.id));
  return (
    <div className="flex h-full flex-col bg-background">
      <ScreenHeader
        icon={<MessageIcon className="size-5" />}
        title={t.fromTeacher}
        titleOther={t.fromTeacherOther}
        locale={locale}
      />
      <ul className="m-0 flex min-h-0 flex-1 list-none flex-col gap-3 overflow-y-auto px-5 py-3">
        {messages.map((m, i) => (
          <MessageCard key={keys[i]} message={m} ok={t.ok} onDismiss={() => dismiss(m.id)} />
        ))}
      </ul>
    </div>
  );
}
