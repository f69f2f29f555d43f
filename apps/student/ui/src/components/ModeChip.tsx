import { Chip } from '@heroui/react';
import { MODE_CHIPS, type Mode } from '../texts';

/** The bilingual notice that the teacher is viewing or controlling this PC. */
export function ModeChip({ mode }: { mode: Mode }) {
  const chip = MODE_CHIPS[mode];
  return (
    <Chip role="status" color={chip.color} variant="primary" size="lg" data-mode={mode}>
      <span lang="km">{chip.km}</span>
      <span aria-hidden="true">·</span>
      <span>{chip.en}</span>
    </Chip>
  );
}
