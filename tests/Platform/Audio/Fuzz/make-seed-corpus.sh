#!/bin/sh
# Writes a few tiny audio files, one per container the reader handles, as the fuzzer's seeds.
set -eu
out=$1
mkdir -p "$out"
src="sine=frequency=440:sample_rate=8000:duration=0.05"
enc() { name=$1; shift; ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$src" "$@" "$out/$name"; }
enc wav-s16 -c:a pcm_s16le -f wav
enc wav-f32 -c:a pcm_f32le -ac 2 -f wav
# Each sample layout that can be read at a position, as the disk-backed conversion reads WAV files.
enc wav-u8 -c:a pcm_u8 -f wav
enc wav-s24 -c:a pcm_s24le -ac 2 -f wav
enc wav-s32 -c:a pcm_s32le -f wav
enc wav-f32-mono -c:a pcm_f32le -f wav
enc wav-f64 -c:a pcm_f64le -f wav
enc aiff -c:a pcm_s16be -f aiff
enc caf -c:a pcm_s16le -f caf
enc flac -c:a flac -f flac
enc mp3 -c:a libmp3lame -b:a 32k -f mp3
enc m4a -c:a aac -b:a 32k -f ipod
enc opus -c:a libopus -b:a 16k -ar 48000 -f ogg
