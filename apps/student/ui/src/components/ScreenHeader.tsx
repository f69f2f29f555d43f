import { Heading, Paragraph } from '@heroui/react';
import type { ReactNode } from 'react';
import { otherLocale, type Locale } from '../locale';
import { IconAvatar } from './IconAvatar';

/** Header of the message and files screens: the title in both languages beside an icon. */
export function ScreenHeader({
  icon,
  title,
  titleOther,
  locale,
  shrink = false,
}: {
  icon: ReactNode;
  title: string;
  titleOther: string;
  locale: Locale;
  shrink?: boolean;
}) {
  return (
    <header className="flex items-center gap-3 px-5 pt-5 pb-2">
      <IconAvatar color="accent">{icon}</IconAvatar>
      <div className={shrink ? 'flex min-w-0 flex-col' : 'flex flex-col'}>
        <Heading level={6}>{title}</Heading>
        <Paragraph size="sm" color="muted" lang={otherLocale(locale)}>
          {titleOther}
        </Paragraph>
      </div>
    </header>
  );
}
