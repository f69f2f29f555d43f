import { useId } from 'react';

export const LOGO_SHAPE = {
  blueTop: '#2B5BFF',
  blueBottom: '#1A3FD6',
  screenBlue: '#1733B8',
  tileRadius: 228,
  starTransform: 'translate(76 76) scale(0.427451)',
  petal: 'M957 0V685A272 272 0 0 1 685 957H0A1478.5 1478.5 0 0 0 957 0Z',
  screen: 'M852 440H857V685A172 172 0 0 1 685 857H440V852A1578.5 1578.5 0 0 0 852 440Z',
  screenRound: 80,
  mirrors: [
    undefined,
    'translate(2040 0) scale(-1 1)',
    'translate(0 2040) scale(1 -1)',
    'translate(2040 2040) scale(-1 -1)',
  ],
} as const;

/** The logo tile with its star; above 32 px the star also shows its four screens. */
export function Logo({ size, className }: { size: number; className?: string }) {
  // Each logo needs its own gradient id, or a second logo would paint with the first's.
  const gradient = `logo-bg-${useId().replace(/[^A-Za-z0-9_-]/g, '')}`;
  const s = LOGO_SHAPE;
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      width={size}
      height={size}
      viewBox="0 0 1024 1024"
      aria-hidden="true"
      focusable="false"
      className={className}
    >
      <defs>
        <linearGradient id={gradient} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor={s.blueTop} />
          <stop offset="1" stopColor={s.blueBottom} />
        </linearGradient>
      </defs>
      <rect width="1024" height="1024" rx={s.tileRadius} fill={`url(#${gradient})`} />
      <g transform={s.starTransform}>
        {s.mirrors.map((mirror, i) => (
          <path key={`petal-${i}`} d={s.petal} transform={mirror} fill="#fff" data-part="petal" />
        ))}
        {size > 32 &&
          s.mirrors.map((mirror, i) => (
            <path
              key={`screen-${i}`}
              d={s.screen}
              transform={mirror}
              fill={s.screenBlue}
              stroke={s.screenBlue}
              strokeWidth={s.screenRound}
              strokeLinejoin="round"
              data-part="screen"
            />
          ))}
      </g>
    </svg>
  );
}
