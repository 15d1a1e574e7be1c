/** The brand mark: a speech bubble with a small bird's eye, drawn inline so it scales. */
export function Mark({ size = 40 }: { size?: number }) {
  return (
    <svg class="mark" width={size} height={size} viewBox="0 0 64 64" aria-hidden="true">
      <defs>
        <linearGradient id="mark-g" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#ffb347" />
          <stop offset="1" stop-color="#ff6a3d" />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx="18" fill="url(#mark-g)" />
      <path d="M32 14c-10.5 0-19 7.2-19 16.2 0 5 2.7 9.5 7 12.5l-1.6 7.3 8-4.3c1.8.4 3.7.7 5.6.7 10.5 0 19-7.2 19-16.2S42.5 14 32 14z" fill="#111418" />
      <circle cx="38.5" cy="27.5" r="3.2" fill="#ffb347" />
      <path d="M45 30.5l6 1.8-6 1.9z" fill="#ffb347" />
    </svg>
  );
}
