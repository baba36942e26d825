#!/usr/bin/python3
"""A bot trained on the service's own renderer: a small CNN that reads the
four characters of a captcha picture at once (one softmax head per place).

    cnn_attack.py --train DIR --test DIR [--minutes 15] [--threads 2]
                  [--dx 150] [--dy 50] [--width 96] [--height 32]
                  [--batch 128] [--save FILE]

DIR is one style's directory written by `ocr_samples --format gray`:
answers.txt ("<n> <answer>" lines) and pictures.gray (every picture of every
captcha, decoded to grey, in order). The training directory's pictures are
all used as training examples; the test directory's first picture of each
captcha is scored alone, and all its pictures together by a vote per
character, as a bot that reloads /get would. Run by bench/ocr/train_attack.sh.
"""
import argparse
import math
import sys
import time

try:
    import numpy as np
    import torch
    import torch.nn as nn
    import torch.nn.functional as F
except ImportError as e:
    sys.exit("cnn_attack.py: %s: install Debian's python3-torch and python3-numpy "
             "(scripts/setup.sh bench, or apt-get install python3-torch python3-numpy) "
             "and run this with /usr/bin/python3" % e)

# The answer alphabet: the service's characters, lower-cased.
ALPHABET = "acdefghjklmnpqrstuvwxyz012346789"
INDEX = {c: i for i, c in enumerate(ALPHABET)}
PLACES = 4


def load(directory, dx, dy):
    answers = []
    with open(directory + "/answers.txt") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                answers.append(parts[1])
    raw = np.fromfile(directory + "/pictures.gray", dtype=np.uint8)
    per = dx * dy
    if len(answers) == 0 or raw.size % (per * len(answers)) != 0:
        sys.exit("cnn_attack.py: %s: pictures.gray does not hold whole %dx%d pictures for "
                 "%d answers" % (directory, dx, dy, len(answers)))
    pictures = raw.size // (per * len(answers))
    labels = np.array([[INDEX[c] for c in a] for a in answers], dtype=np.int64)
    return raw.reshape(len(answers), pictures, dy, dx), labels


def shrink(gray, height, width):
    """uint8 grey pictures (N, dy, dx) to the network's input: dark ink as
    high values, area-averaged to height x width, kept as uint8."""
    out = []
    for start in range(0, len(gray), 4096):
        x = torch.from_numpy(255 - gray[start:start + 4096]).float().unsqueeze(1)
        x = F.interpolate(x, size=(height, width), mode="area")
        out.append(x.round().clamp(0, 255).to(torch.uint8))
    return torch.cat(out)


def as_input(batch):
    return batch.float() * (1.0 / 128.0) - 0.5


class Reader(nn.Module):
    """Four conv+pool stages, then a shared layer and one head per place: the
    heads see the whole row, so they need not know where a glyph stands."""

    def __init__(self, height, width, widths=(16, 32, 64, 128), hidden=256):
        super().__init__()
        layers, channels = [], 1
        for w in widths:
            layers += [nn.Conv2d(channels, w, 3, padding=1, bias=False), nn.BatchNorm2d(w),
                       nn.ReLU(inplace=True), nn.MaxPool2d(2)]
            channels = w
        self.features = nn.Sequential(*layers)
        cells = (height >> len(widths)) * (width >> len(widths)) * channels
        self.shared = nn.Sequential(nn.Flatten(), nn.Dropout(0.2), nn.Linear(cells, hidden),
                                    nn.ReLU(inplace=True), nn.Dropout(0.2))
        self.heads = nn.Linear(hidden, PLACES * len(ALPHABET))

    def forward(self, x):
        return self.heads(self.shared(self.features(x))).view(-1, PLACES, len(ALPHABET))


def train(model, x, y, minutes, batch, log):
    """Adam with a learning rate that warms up, then follows a cosine to zero
    over the wall-clock budget: the budget, not an epoch count, ends it."""
    opt = torch.optim.AdamW(model.parameters(), lr=3e-3, weight_decay=1e-4)
    budget = minutes * 60.0
    start = time.monotonic()
    seen, step, epoch, cpu0 = 0, 0, 0, time.process_time()
    running_loss, running_ok, last_log = 0.0, 0.0, start
    model.train()
    while True:
        epoch += 1
        order = torch.randperm(len(x))
        for i in range(0, len(x) - batch + 1, batch):
            frac = (time.monotonic() - start) / budget
            if frac >= 1.0:
                return seen, epoch, time.process_time() - cpu0
            lr = 3e-3 * min(1.0, frac / 0.03) * 0.5 * (1.0 + math.cos(math.pi * frac))
            for g in opt.param_groups:
                g["lr"] = lr
            idx = order[i:i + batch]
            xb = as_input(x[idx])
            # A shift of a pixel or two: the renderer's own jitter is larger,
            # this only keeps the network from learning the grid of the
            # training pictures.
            dxs, dys = np.random.randint(-2, 3), np.random.randint(-1, 2)
            xb = torch.roll(xb, shifts=(dys, dxs), dims=(2, 3))
            yb = y[idx]
            out = model(xb)
            loss = F.cross_entropy(out.reshape(-1, len(ALPHABET)), yb.reshape(-1))
            opt.zero_grad(set_to_none=True)
            loss.backward()
            opt.step()
            seen += len(idx)
            step += 1
            running_loss = 0.98 * running_loss + 0.02 * loss.item()
            whole = (out.argmax(2) == yb).all(1).float().mean().item()
            running_ok = 0.98 * running_ok + 0.02 * whole
            if time.monotonic() - last_log >= 120:
                last_log = time.monotonic()
                log("  %5.1f min  epoch %d  %d pictures seen  loss %.3f  batch whole-answer %.1f %%"
                    % ((time.monotonic() - start) / 60, epoch, seen, running_loss,
                       100 * running_ok))


def predict(model, x, batch=500):
    model.eval()
    probs = []
    with torch.no_grad():
        for i in range(0, len(x), batch):
            probs.append(F.softmax(model(as_input(x[i:i + batch])), dim=2))
    return torch.cat(probs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--train", required=True)
    ap.add_argument("--test", required=True)
    ap.add_argument("--style", default="")
    ap.add_argument("--minutes", type=float, default=15)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--dx", type=int, default=150)
    ap.add_argument("--dy", type=int, default=50)
    ap.add_argument("--width", type=int, default=96)
    ap.add_argument("--height", type=int, default=32)
    ap.add_argument("--batch", type=int, default=128)
    ap.add_argument("--save", default="")
    ap.add_argument("--load", default="", help="start from this saved model")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.set_num_interop_threads(1)
    torch.manual_seed(1)
    np.random.seed(1)
    name = a.style or a.train

    def log(msg):
        print(msg, flush=True)

    train_gray, train_labels = load(a.train, a.dx, a.dy)
    test_gray, test_labels = load(a.test, a.dx, a.dy)
    n_train, per_train = train_gray.shape[:2]
    n_test, per_test = test_gray.shape[:2]
    x = shrink(train_gray.reshape(-1, a.dy, a.dx), a.height, a.width)
    y = torch.from_numpy(np.repeat(train_labels, per_train, axis=0))
    del train_gray
    model = Reader(a.height, a.width)
    if a.load:
        model.load_state_dict(torch.load(a.load))
    params = sum(p.numel() for p in model.parameters())
    log("%s: training on %d captchas x %d pictures, %d parameters, %d threads, %.1f minutes%s"
        % (name, n_train, per_train, params, a.threads, a.minutes,
           ", from " + a.load if a.load else ""))
    seen, epochs, train_cpu = train(model, x, y, a.minutes, a.batch, log)
    if a.save:
        torch.save(model.state_dict(), a.save)

    # The held-out captchas: the first picture alone, then a vote over all.
    flat = test_gray.reshape(-1, a.dy, a.dx)
    probs = predict(model, shrink(flat, a.height, a.width)).view(n_test, per_test, PLACES, -1)
    truth = torch.from_numpy(test_labels)
    first = probs[:, 0].argmax(2)
    single_chars = (first == truth).float().mean().item()
    single_whole = (first == truth).all(1).sum().item()
    # Majority of the pictures' readings per place; a tie goes to the
    # character with the larger summed probability.
    reads = probs.argmax(3)
    counts = F.one_hot(reads, len(ALPHABET)).sum(1).float()
    voted = (counts + 1e-3 * probs.sum(1)).argmax(2)
    vote_chars = (voted == truth).float().mean().item()
    vote_whole = (voted == truth).all(1).sum().item()
    soft = probs.log().sum(1).argmax(2)
    soft_whole = (soft == truth).all(1).sum().item()

    # The model's cost per picture, from the grey pixels (the JPEG decode,
    # ~0.2 ms with libjpeg, not counted): one picture at a time, as a bot
    # answering one captcha would, and in batches of 100.
    model.eval()
    sample = flat[:200]
    with torch.no_grad():
        c0 = time.process_time()
        for i in range(len(sample)):
            model(as_input(shrink(sample[i:i + 1], a.height, a.width)))
        one_ms = (time.process_time() - c0) * 1000 / len(sample)
        c0 = time.process_time()
        for i in range(0, len(sample), 100):
            model(as_input(shrink(sample[i:i + 100], a.height, a.width)))
        batch_ms = (time.process_time() - c0) * 1000 / len(sample)

    log("%s: trained %.1f min (%.1f CPU min), %d pictures seen (%.1f passes over %d)"
        % (name, a.minutes, train_cpu / 60, seen, seen / len(x), len(x)))
    log("%s: single %d of %d (%.1f%%), %d-picture vote %d of %d (%.1f%%), soft vote %d (%.1f%%)"
        % (name, single_whole, n_test, 100 * single_whole / n_test, per_test, vote_whole, n_test,
           100 * vote_whole / n_test, soft_whole, 100 * soft_whole / n_test))
    log("%s: characters right: single %.1f%%, vote %.1f%%"
        % (name, 100 * single_chars, 100 * vote_chars))
    log("%s: CPU per picture: %.2f ms one at a time, %.2f ms in batches of 100 (%d threads)"
        % (name, one_ms, batch_ms, a.threads))


if __name__ == "__main__":
    main()
