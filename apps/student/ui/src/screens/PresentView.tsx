import { Paragraph } from '@heroui/react';
import { useLocale } from '../locale';
import { useSlide } from '../subscriptions';
import { TEXTS } from '../texts';

/** The teacher's screen, scaled to fit whole on black. */
export function PresentView() {
  const t = TEXTS[useLocale()];
  const picture = useSlide();
  return (
    <div
      className="dark flex h-full cursor-default items-center justify-center bg-black text-foreground select-none"
      data-theme="dark"
    >
      {picture ? (
        <img
          src={picture}
          alt={t.teacherScreen}
          draggable={false}
          className="block h-full w-full object-contain"
        />
      ) : (
        <Paragraph color="muted">{t.teacherScreenSoon}</Paragraph>
      )}
    </div>
  );
}
