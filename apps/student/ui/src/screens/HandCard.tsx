import { Button, Card, Label, Paragraph, TextArea, TextField } from '@heroui/react';
import { useRef, useState } from 'react';
import { IN_APP } from '../bridge';
import { IconAvatar } from '../components/IconAvatar';
import { HandIcon } from '../components/icons';
import { closeWindow, setHand } from '../commands';
import { otherLocale, useLocale } from '../locale';
import { useSessionView } from '../subscriptions';
import { TEXTS } from '../texts';

/**
 * Raise or lower the hand with a note. In the app the face follows the agent's status,
 * not the press: the card turns only when the status brings the new `hand_raised`.
 */
export function HandCard() {
  const locale = useLocale();
  const t = TEXTS[locale];
  const view = useSessionView();
  const [localRaised, setLocalRaised] = useState(false);
  const [note, setNote] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Guards against a second press landing before the disabled button is drawn.
  const pending = useRef(false);

  const raised = IN_APP ? view.status.hand_raised : localRaised;
  const connected = view.connected;

  const press = async (raise: boolean) => {
    if (pending.current) return;
    pending.current = true;
    setBusy(true);
    const result = await setHand(raise, note);
    pending.current = false;
    setBusy(false);
    setError(result);
    if (result === null) {
      if (!IN_APP) setLocalRaised(raise);
      if (!raise) setNote('');
    }
  };

  return (
    <Card className="w-80 gap-3" data-face={raised ? 'raised' : 'lowered'}>
      {raised ? (
        <>
          <div className="flex items-center gap-3">
            <IconAvatar color="warning">
              <HandIcon className="size-5" />
            </IconAvatar>
            <div className="flex flex-col">
              <Paragraph weight="semibold">{t.raised}</Paragraph>
              <Paragraph size="sm" color="muted">
                {t.seen}
              </Paragraph>
            </div>
          </div>
          <Button variant="secondary" fullWidth isDisabled={busy} onPress={() => void press(false)}>
            {t.lower}
          </Button>
          {IN_APP && (
            <Button variant="tertiary" fullWidth onPress={closeWindow}>
              {t.close}
            </Button>
          )}
        </>
      ) : (
        <>
          <div className="flex flex-col">
            <Paragraph weight="semibold">{t.needHelp}</Paragraph>
            <Paragraph size="sm" color="muted" lang={otherLocale(locale)}>
              {t.needHelpOther}
            </Paragraph>
          </div>
          <TextField value={note} onChange={setNote} fullWidth>
            <Label>{t.note}</Label>
            <TextArea rows={2} placeholder={t.notePlaceholder} />
          </TextField>
          <Button
            variant="primary"
            fullWidth
            isDisabled={busy || (IN_APP && !connected)}
            onPress={() => void press(true)}
          >
            <HandIcon aria-hidden={undefined} className="size-4" />
            {t.raise}
          </Button>
        </>
      )}
      {IN_APP && !connected ? (
        <Paragraph size="sm" className="text-danger" data-part="not-connected">
          {t.notConnected}
        </Paragraph>
      ) : (
        error !== null &&
        connected && (
          <Paragraph size="sm" className="text-danger" data-part="error">
            {error}
          </Paragraph>
        )
      )}
    </Card>
  );
}
