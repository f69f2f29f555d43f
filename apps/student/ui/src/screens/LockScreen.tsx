import { Heading, Paragraph } from '@heroui/react';
import { Logo } from '../components/Logo';
import { LockIcon } from '../components/icons';
import { LOCK_DEFAULT_EN, LOCK_DEFAULT_KM, LOCK_FOOTER } from '../texts';

export interface LockScreenProps {
  messageKm?: string;
  messageEn?: string;
  message?: string;
  context?: string;
  time?: string;
  date?: string;
  blank?: boolean;
}

/** Messages up to this many UTF-16 code units get the large heading. */
const LARGE_MESSAGE_MAX = 80;

export function LockScreen({
  messageKm = LOCK_DEFAULT_KM,
  messageEn = LOCK_DEFAULT_EN,
  message,
  context,
  time,
  date,
  blank = false,
}: LockScreenProps) {
  if (blank) {
    return (
      <div
        role="img"
        aria-label={`${messageKm} · ${messageEn}`}
        className="dark flex min-h-full items-center justify-center bg-black"
        data-theme="dark"
        data-face="blank"
      >
        <LockIcon className="size-7 text-default" />
      </div>
    );
  }

  const long = !!message && message.length > LARGE_MESSAGE_MAX;
  return (
    <div
      className="dark flex min-h-full flex-col items-center justify-between bg-background px-16 pt-16 pb-12 text-center text-foreground"
      data-theme="dark"
      data-face="lock"
    >
      <div className="flex flex-col items-center gap-1">
        {date && (
          <Heading level={5} color="muted">
            {date}
          </Heading>
        )}
        {time && (
          <p
            className="text-[6rem] leading-none font-semibold tracking-tight tabular-nums"
            data-part="clock"
          >
            {time}
          </p>
        )}
      </div>

      <div className="flex flex-col items-center gap-5">
        <div
          aria-hidden="true"
          className="flex size-18 items-center justify-center rounded-full bg-(--locked) text-(--locked-foreground)"
          data-part="badge"
        >
          <LockIcon className="size-9" />
        </div>
        <div className="flex flex-col items-center gap-2">
          {message ? (
            // The teacher's text is shown as text; its line breaks are kept.
            <h1
              className={
                long
                  ? 'max-w-[56rem] text-[1.875rem] leading-[2.25rem] font-bold whitespace-pre-line'
                  : 'max-w-[56rem] text-[3rem] leading-none font-bold whitespace-pre-line'
              }
              data-part="message"
            >
              {message}
            </h1>
          ) : (
            <>
              <h1 lang="km" className="text-[3rem] leading-none font-bold" data-part="message">
                {messageKm}
              </h1>
              <Heading level={3} color="muted">
                {messageEn}
              </Heading>
            </>
          )}
        </div>
        {context && (
          <Paragraph size="sm" color="muted" data-part="context">
            {context}
          </Paragraph>
        )}
      </div>

      <div className="flex flex-col items-center gap-0.5">
        <p lang="km" className="flex items-center gap-2 text-sm leading-6 text-muted">
          <Logo size={16} className="shrink-0" />
          <span>{LOCK_FOOTER.km}</span>
        </p>
        <Paragraph size="sm" color="muted">
          {LOCK_FOOTER.en}
        </Paragraph>
      </div>
    </div>
  );
}
