import { Avatar } from '@heroui/react';
import type { ReactNode } from 'react';

/** A soft tinted avatar holding one 20 px icon; it never shrinks in a row. */
export function IconAvatar({
  color,
  children,
}: {
  color: 'accent' | 'warning';
  children: ReactNode;
}) {
  return (
    <Avatar color={color} variant="soft" className="shrink-0">
      <Avatar.Fallback color={color}>{children}</Avatar.Fallback>
    </Avatar>
  );
}
