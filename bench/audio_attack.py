#!/usr/bin/python3
"""A bot trained on the service's own voice: cuts each audio reply into its
four characters by energy, describes each by a log-mel spectrogram, and
classifies it by nearest neighbours (k = 1 and 5) and by a small CNN.

    audio_attack.py --train DIR --test DIR [--minutes 2] [--threads 1]

DIR holds audio_samples' output: NNN.wav (16-bit mono) and answers.txt, one
answer per line. Run by bench/audio_attack.sh.
"""
import argparse
import sys
import time
import wave

try:
    import numpy as np
    import torch
    import torch.nn as nn
    import torch.nn.functional as F
except ImportError as e:
    sys.exit("audio_attack.py: %s: install Debian's python3-torch and python3-numpy "
             "(scripts/setup.sh bench, or apt-get install python3-torch python3-numpy) "
             "and run this with /usr/bin/python3" % e)

ALPHABET = "acdefghjklmnpqrstuvwxyz012346789"
INDEX = {c: i for i, c in enumerate(ALPHABET)}
PLACES = 4
RATE = 16000
HOP = 160      # 10 ms
FFT = 512      # 32 ms
BANDS = 40
FRAMES = 32    # every cut is stretched or squeezed to this many frames


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2 or w.getframerate() != RATE:
            sys.exit("audio_attack.py: %s is not 16-bit mono at %d Hz" % (path, RATE))
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768


def cut(x, places=PLACES):
    """The reply's spoken parts as (start, end) sample ranges, in order. Loud
    frames (well above the quietest fifth: noise and babble) make runs;
    runs are joined across the shortest gaps while there are more than
    `places` (a letter like w has a pause inside it; the pauses between
    characters are 0.35 s and more), and the longest is split at its
    quietest frame while there are fewer."""
    frames = len(x) // HOP
    rms = np.sqrt(np.mean(x[:frames * HOP].reshape(frames, HOP) ** 2, axis=1) + 1e-12)
    rms = np.convolve(rms, np.ones(3) / 3, mode="same")
    threshold = max(2.5 * np.percentile(rms, 20), 0.25 * np.percentile(rms, 98))
    loud = rms > threshold
    runs, start = [], None
    for i, on in enumerate(loud):
        if on and start is None:
            start = i
        elif not on and start is not None:
            runs.append([start, i])
            start = None
    if start is not None:
        runs.append([start, frames])
    runs = [r for r in runs if r[1] - r[0] >= 4] or [[0, frames]]
    while len(runs) > places:
        gaps = [runs[i + 1][0] - runs[i][1] for i in range(len(runs) - 1)]
        i = int(np.argmin(gaps))
        runs[i:i + 2] = [[runs[i][0], runs[i + 1][1]]]
    while len(runs) < places:
        i = int(np.argmax([r[1] - r[0] for r in runs]))
        a, b = runs[i]
        if b - a < 4:
            break
        m = a + 1 + int(np.argmin(rms[a + 1:b - 1]))
        runs[i:i + 1] = [[a, m], [m, b]]
    while len(runs) < places:
        runs.append(runs[-1])
    return [(a * HOP, b * HOP) for a, b in runs]


def mel_bank():
    def mel(f):
        return 2595 * np.log10(1 + f / 700.0)

    def hz(m):
        return 700 * (10 ** (m / 2595.0) - 1)

    edges = hz(np.linspace(mel(60), mel(7600), BANDS + 2))
    bins = np.fft.rfftfreq(FFT, 1.0 / RATE)
    bank = np.zeros((BANDS, len(bins)), dtype=np.float32)
    for b in range(BANDS):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        bank[b] = np.clip(np.minimum((bins - lo) / (mid - lo), (hi - bins) / (hi - mid)), 0, None)
    return bank


BANK = mel_bank()
WINDOW = np.hanning(FFT).astype(np.float32)


def features(x, start, end):
    """Log-mel energies of x[start:end] (50 ms of margin each side), each
    band less its mean over the cut, stretched to FRAMES frames."""
    a, b = max(0, start - 800), min(len(x), end + 800)
    seg = x[a:b]
    if len(seg) < FFT:
        seg = np.pad(seg, (0, FFT - len(seg)))
    n = 1 + (len(seg) - FFT) // HOP
    idx = np.arange(FFT)[None, :] + HOP * np.arange(n)[:, None]
    spec = np.abs(np.fft.rfft(seg[idx] * WINDOW, axis=1)) ** 2
    logmel = np.log(spec @ BANK.T + 1e-6).T  # (BANDS, n)
    logmel -= logmel.mean(axis=1, keepdims=True)
    t = torch.from_numpy(logmel.astype(np.float32))[None]
    return F.interpolate(t, size=FRAMES, mode="linear", align_corners=False)[0].numpy()


def load(directory):
    with open(directory + "/answers.txt") as f:
        answers = [line.strip() for line in f if line.strip()]
    feats, labels = [], []
    for n, answer in enumerate(answers):
        x = read_wav("%s/%03d.wav" % (directory, n))
        for (a, b), c in zip(cut(x), answer):
            feats.append(features(x, a, b))
            labels.append(INDEX[c])
    return np.stack(feats), np.array(labels), len(answers)


def whole(pred, truth, replies):
    right = (pred == truth).reshape(replies, PLACES)
    return int(right.all(1).sum()), float(right.mean())


def knn(train_x, train_y, test_x, k):
    a = train_x.reshape(len(train_x), -1)
    b = test_x.reshape(len(test_x), -1)
    d = (b ** 2).sum(1)[:, None] - 2 * b @ a.T + (a ** 2).sum(1)[None, :]
    near = np.argsort(d, axis=1)[:, :k]
    out = []
    for row in near:
        votes = np.bincount(train_y[row], minlength=len(ALPHABET))
        best = np.flatnonzero(votes == votes.max())
        # A tie goes to the class of the nearest of the tied neighbours.
        out.append(next(train_y[j] for j in row if train_y[j] in best))
    return np.array(out)


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        layers, ch = [], 1
        for w in (16, 32, 64):
            layers += [nn.Conv2d(ch, w, 3, padding=1, bias=False), nn.BatchNorm2d(w),
                       nn.ReLU(inplace=True), nn.MaxPool2d(2)]
            ch = w
        self.body = nn.Sequential(*layers, nn.Flatten(), nn.Dropout(0.3),
                                  nn.Linear(ch * (BANDS // 8) * (FRAMES // 8), 128),
                                  nn.ReLU(inplace=True), nn.Dropout(0.3),
                                  nn.Linear(128, len(ALPHABET)))

    def forward(self, x):
        return self.body(x)


def train_cnn(x, y, minutes):
    model = Net()
    opt = torch.optim.AdamW(model.parameters(), lr=2e-3, weight_decay=1e-3)
    budget, start = minutes * 60.0, time.monotonic()
    x, y = torch.from_numpy(x)[:, None], torch.from_numpy(y)
    seen = 0
    model.train()
    while time.monotonic() - start < budget:
        order = torch.randperm(len(x))
        for i in range(0, len(x) - 63, 64):
            frac = (time.monotonic() - start) / budget
            if frac >= 1:
                break
            for g in opt.param_groups:
                g["lr"] = 2e-3 * 0.5 * (1 + np.cos(np.pi * frac))
            idx = order[i:i + 64]
            # A shift of up to two frames along time: the cuts' edges move.
            xb = torch.roll(x[idx], shifts=int(np.random.randint(-2, 3)), dims=3)
            loss = F.cross_entropy(model(xb), y[idx])
            opt.zero_grad(set_to_none=True)
            loss.backward()
            opt.step()
            seen += len(idx)
    return model, seen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--train", required=True)
    ap.add_argument("--test", required=True)
    ap.add_argument("--minutes", type=float, default=2)
    ap.add_argument("--threads", type=int, default=1)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.set_num_interop_threads(1)
    torch.manual_seed(1)
    np.random.seed(1)

    c0 = time.process_time()
    train_x, train_y, n_train = load(a.train)
    test_x, test_y, n_test = load(a.test)
    mean, std = train_x.mean(), train_x.std()
    train_x, test_x = (train_x - mean) / std, (test_x - mean) / std
    print("audio: %d training replies (%d cuts), %d held out; cutting and features %.1f CPU s"
          % (n_train, len(train_y), n_test, time.process_time() - c0), flush=True)
    for k in (1, 5):
        got, chars = whole(knn(train_x, train_y, test_x, k), test_y, n_test)
        print("audio: %d-nearest neighbour: whole answer %d of %d (%.1f%%), characters %.1f%%"
              % (k, got, n_test, 100 * got / n_test, 100 * chars), flush=True)
    model, seen = train_cnn(train_x, train_y, a.minutes)
    model.eval()
    with torch.no_grad():
        pred = model(torch.from_numpy(test_x)[:, None]).argmax(1).numpy()
    got, chars = whole(pred, test_y, n_test)
    print("audio: CNN (%.1f min, %d cuts seen): whole answer %d of %d (%.1f%%), characters %.1f%%"
          % (a.minutes, seen, got, n_test, 100 * got / n_test, 100 * chars), flush=True)


if __name__ == "__main__":
    main()
