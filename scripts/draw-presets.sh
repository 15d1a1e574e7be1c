#!/usr/bin/env bash
# Draws the 17 preset avatars into images/ (256×256, 8-bit RGBA PNG). Run by hand after changing a
# picture; the PNGs are committed and compiled into the server. Needs ImageMagick's convert.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p images

# Shared parts. Every picture is a pigeon facing right on a coloured disc; the preset's own touch
# is drawn on top (or, for a cape, behind).
disc() { echo "fill $1 stroke none circle 128,128 128,4"; }
body() {
  cat <<'MVG'
fill #f0a040 stroke #c97a1e stroke-width 2
roundrectangle 112,222 120,246 3,3
roundrectangle 142,222 150,246 3,3
stroke none
fill #7f90a8 ellipse 124,182 72,52 0,360
fill #b9c5d6 ellipse 146,192 44,34 0,360
push graphic-context
  translate 98,184 rotate -18
  fill #66778f ellipse 0,0 46,24 0,360
  fill #56667d ellipse -18,4 24,14 0,360
pop graphic-context
fill #5f9c8a ellipse 142,136 38,30 0,360
fill #8a6aa8 ellipse 132,146 24,16 0,360
fill #95a6bd circle 146,96 146,54
MVG
}
# Round open eye; $1 = pupil offset in x, $2 = white radius, $3 = pupil radius.
eye() {
  local r=${2:-13} p=${3:-6}
  echo "fill #ffffff stroke #3a4454 stroke-width 2 circle 162,88 $((162 + r)),88"
  echo "fill #1d2430 stroke none circle $((162 + ${1:-2})),89 $((162 + ${1:-2} + p)),89"
  echo "fill #ffffff circle $((160 + ${1:-2})),86 $((162 + ${1:-2})),86"
}
beak() {
  echo "fill #f6f0e6 stroke none ellipse 184,96 7,5 0,360"
  echo "fill #f2a33a stroke #c97a1e stroke-width 2 polygon 184,98 212,107 184,116"
}
cheek() { echo "fill #f4a6b8 stroke none ellipse 170,112 9,6 0,360"; }

draw() {
  local out=$1
  shift
  convert -size 256x256 xc:none -draw "$*" -strip -define png:exclude-chunk=date,time \
    -define png:color-type=6 -define png:bit-depth=8 "PNG32:images/$out.png"
}

# 0 Почтальон: postman's cap and a letter under the wing.
draw pigeon "$(disc '#cfe3f7')" "$(body)" "$(eye)" "$(beak)" "
fill #2d4f9e stroke none ellipse 144,62 40,20 180,360
fill #2d4f9e roundrectangle 104,58 184,70 5,5
fill #1d3570 polygon 160,66 206,70 160,76
fill #f2c94c circle 144,56 144,50
fill #ffffff stroke #9aa4b2 stroke-width 2 rectangle 70,172 112,200
fill none stroke #d9534f stroke-width 3 polyline 70,172 91,188 112,172"

# 1 Радостный: happy closed eyes, cheeks, sunny disc.
draw pigeon-01 "$(disc '#ffe7a3')" "$(body)" "
fill none stroke #1d2430 stroke-width 5 stroke-linecap round path 'M 150,92 Q 162,76 174,92'" \
  "$(cheek)" "$(beak)" "
fill none stroke #c97a1e stroke-width 3 stroke-linecap round path 'M 188,118 Q 198,124 206,116'"

# 2 В очках: round reading glasses.
draw pigeon-02 "$(disc '#d8f0d2')" "$(body)" "$(eye 2 11 5)" "$(beak)" "
fill none stroke #6b3f1f stroke-width 4 circle 162,88 180,88
stroke-width 3 line 180,88 186,90 line 144,86 116,80"

# 3 Весельчак: open laughing beak and confetti.
draw pigeon-03 "$(disc '#ffd6e0')" "$(body)" "$(eye)" "$(cheek)" "
fill #f6f0e6 stroke none ellipse 184,96 7,5 0,360
fill #f2a33a stroke #c97a1e stroke-width 2 polygon 184,96 214,96 186,106
polygon 186,110 210,124 184,120
fill #d9534f stroke none polygon 186,106 212,100 208,120 186,110
fill #5bc0de circle 40,70 40,64 fill #f0ad4e circle 214,52 214,46
fill #5cb85c circle 60,124 60,119 fill #9b59b6 circle 226,150 226,144
fill #d9534f circle 84,40 84,35"

# 4 Сонный: drooping eyelid and Z's on a night disc with a moon.
draw pigeon-04 "$(disc '#2f3f6b')" "
fill #f7e9a0 stroke none circle 60,64 60,40 fill #2f3f6b circle 72,56 72,36" "$(body)" "$(eye 1)" "
fill #95a6bd stroke #3a4454 stroke-width 2 path 'M 148,88 A 14,14 0 0 1 176,88 Z'
fill none stroke #1d2430 stroke-width 3 stroke-linecap round line 150,90 174,90" "$(beak)" "
fill none stroke #ffffff stroke-width 5 stroke-linejoin round stroke-linecap round
polyline 190,30 210,30 190,50 210,50
stroke-width 4 polyline 214,58 228,58 214,72 228,72"

# 5 В шапочке: knitted beanie with a pompom.
draw pigeon-05 "$(disc '#e4dcf5')" "$(body)" "$(eye)" "$(beak)" "
fill #d9534f stroke none ellipse 146,70 44,30 180,360
fill #ffffff roundrectangle 100,64 192,80 7,7
fill #ffffff circle 146,36 146,24
stroke #b83c39 stroke-width 3 line 126,46 126,62 line 146,42 146,62 line 166,46 166,62"

# 6 Удивлённый: big eye, raised brow, round open beak.
draw pigeon-06 "$(disc '#c9f1f0')" "$(body)" "$(eye 0 17 5)" "
fill none stroke #3a4454 stroke-width 4 stroke-linecap round path 'M 146,62 Q 162,50 180,60'
fill #f2a33a stroke #c97a1e stroke-width 2 ellipse 194,108 12,12 0,360
fill #7a2e2e stroke none ellipse 196,108 6,7 0,360"

# 7 В тёмных очках: dark sunglasses.
draw pigeon-07 "$(disc '#ffcf8a')" "$(body)" "$(eye)" "$(beak)" "
fill #1d2430 stroke none roundrectangle 142,76 184,100 9,9
stroke #1d2430 stroke-width 4 line 142,84 112,80
fill #ffffff stroke none polygon 150,82 160,82 150,92"

# 8 В платочке: red kerchief with white dots, knotted at the side.
draw pigeon-08 "$(disc '#fff1cc')" "$(body)" "$(eye)" "$(beak)" "
fill #d9534f stroke none path 'M 102,92 Q 108,44 150,50 Q 186,54 192,76 L 104,98 Z'
polygon 104,96 88,118 112,110
fill #ffffff circle 128,66 128,62 circle 152,60 152,56 circle 172,68 172,64 circle 116,84 116,80"

# 9 Лётчик: leather flying cap with goggles pushed up.
draw pigeon-09 "$(disc '#bfe0ff')" "$(body)" "$(eye)" "$(beak)" "
fill #8b5a2b stroke none ellipse 144,82 46,40 180,360
fill #8b5a2b roundrectangle 110,80 130,122 8,8
fill #6d4421 roundrectangle 102,76 190,86 4,4
fill #9fd8ff stroke #4a4a4a stroke-width 4 circle 140,64 152,64 circle 168,64 180,64"

# 10 С цветком: daisy on the head.
draw pigeon-10 "$(disc '#d6f5c6')" "$(body)" "$(eye)" "$(beak)" "
fill #ffffff stroke #e2c6d8 stroke-width 1
circle 130,44 130,32 circle 148,52 148,40 circle 142,72 142,60 circle 120,72 120,60 circle 112,52 112,40
fill #f5c542 stroke none circle 130,58 130,48
fill #5cb85c polygon 150,76 170,64 166,78"

# 11 В наушниках: headphones over the head.
draw pigeon-11 "$(disc '#e0e0e0')" "$(body)" "$(eye)" "$(beak)" "
fill none stroke #2b2b2b stroke-width 8 path 'M 110,100 Q 116,38 150,44 Q 178,48 180,70'
fill #d9534f stroke #2b2b2b stroke-width 3 roundrectangle 96,88 122,122 10,10
fill #d9534f roundrectangle 172,60 190,80 6,6"

# 12 Герой: cape flying behind, mask over the eyes, star on the chest.
draw pigeon-12 "$(disc '#fde2a8')" "
fill #d9534f stroke none path 'M 128,118 Q 60,130 22,196 Q 60,186 70,214 Q 96,196 112,232 L 170,200 Z'" "$(body)" "$(eye)" "
fill #2d4f9e stroke none roundrectangle 116,74 188,102 12,12
polygon 118,82 92,70 98,100" "$(eye)" "$(beak)" "
fill #f5c542 stroke #c99b1a stroke-width 2
polygon 150,170 156,184 171,184 159,193 164,208 150,199 136,208 141,193 129,184 144,184"

# 13 С бабочкой: bow tie at the neck.
draw pigeon-13 "$(disc '#f2d7f7')" "$(body)" "$(eye)" "$(beak)" "
fill #6a3d9a stroke none polygon 150,152 118,138 118,168 polygon 150,152 182,138 182,168
fill #4b2a70 circle 150,152 150,144"

# 14 В шарфе: striped scarf with a hanging end.
draw pigeon-14 "$(disc '#d4ecff')" "$(body)" "$(eye)" "$(beak)" "
fill #2e8b57 stroke none roundrectangle 104,124 182,146 11,11
roundrectangle 108,130 130,196 8,8
fill #ffffff rectangle 124,124 132,146 rectangle 152,124 160,146 rectangle 108,160 130,168 rectangle 108,178 130,186"

# 15 Моряк: sailor cap and collar.
draw pigeon-15 "$(disc '#bde4f4')" "$(body)" "$(eye)" "$(beak)" "
fill #1f3b73 stroke none polygon 108,140 150,176 192,140 180,132 150,156 120,132
fill #ffffff stroke #c9d3df stroke-width 2 ellipse 144,58 36,14 0,360
fill #1f3b73 stroke none roundrectangle 112,60 176,72 4,4
fill #ffffff stroke #c9d3df stroke-width 2 ellipse 144,54 30,10 180,360"

# 16 Озадаченный: slanted brow and a question mark.
draw pigeon-16 "$(disc '#f7e1c8')" "$(body)" "$(eye 4)" "$(beak)" "
fill none stroke #3a4454 stroke-width 4 stroke-linecap round line 148,64 178,72
stroke #6a3d9a stroke-width 9 path 'M 196,40 Q 198,16 218,18 Q 238,22 232,42 Q 226,54 216,58 L 216,70'
fill #6a3d9a stroke none circle 216,88 216,82"

echo "drew $(ls images/pigeon*.png | wc -l) pictures"
