import { Card, Paragraph } from '@heroui/react';
import { IconAvatar } from '../components/IconAvatar';
import { LogOutIcon, RestartIcon, ShutdownIcon } from '../components/icons';
import { secondsLeft } from '../format';
import { useClock, useSessionView } from '../subscriptions';
import { POWER_TEXTS, SAVE_WORK_TEXT, withSeconds } from '../texts';
import type { PowerOp } from '../types';

const POWER_ICONS: Record<PowerOp, typeof RestartIcon> = {
  restart: RestartIcon,
  shutdown: ShutdownIcon,
  log_out: LogOutIcon,
};

/** The countdown before a shut-down, restart or log-out; nothing without a notice. */
export function PowerCard() {
  const view = useSessionView();
  const now = useClock(500);
  const power = view.status.power;
  if (!power) return null;

  // The app only sends the three known actions; anything else reads as a shut-down.
  const op: PowerOp = Object.hasOwn(POWER_TEXTS, power.op) ? power.op : 'shutdown';
  const n = secondsLeft(power, now.getTime());
  const Icon = POWER_ICONS[op];
  return (
    <Card role="alert" className="w-96 max-w-full" data-op={op}>
      <div className="flex items-start gap-3">
        <IconAvatar color="warning">
          <Icon className="size-5" />
        </IconAvatar>
        <div className="flex min-w-0 flex-col gap-1">
          <Paragraph lang="km" weight="semibold" className="tabular-nums" data-part="seconds-km">
            {withSeconds(POWER_TEXTS[op].km, n)}
          </Paragraph>
          <Paragraph
            lang="en"
            size="sm"
            color="muted"
            className="tabular-nums"
            data-part="seconds-en"
          >
            {withSeconds(POWER_TEXTS[op].en, n)}
          </Paragraph>
        </div>
      </div>
      <div className="flex flex-col">
        <Paragraph lang="km">{SAVE_WORK_TEXT.km}</Paragraph>
        <Paragraph lang="en" size="sm" color="muted">
          {SAVE_WORK_TEXT.en}
        </Paragraph>
      </div>
    </Card>
  );
}
