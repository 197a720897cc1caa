#!/usr/bin/python3
# A small RTSP server for the stream tests: GStreamer's RTSP server on
# 127.0.0.1 serving H.264 (x264enc) and AAC (voaacenc) made from test sources
# at /test (with --config-interval 0 the parameter sets are in the session
# description only). Every session gets its own pipeline (the factory is not shared),
# so a new launch line applies to the sessions that come after it.
#
# Prints "PORT <n>" once it listens. Reads commands on standard input, one a
# line:
#   video WIDTH HEIGHT RATE   serve pictures of that size at RATE (e.g. 25/1)
#   quit
# It ends at end of input (its test went away) and after --lifetime seconds.
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def launch_line(args):
    video = (
        f"videotestsrc is-live=true pattern=ball ! video/x-raw,width={args.width},height={args.height},"
        f"framerate={args.rate} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.gop} "
        f"bitrate={args.bitrate} threads={args.threads} sliced-threads={'true' if args.sliced else 'false'} "
        f"{'option-string=repeat-headers=0 ' if args.config_interval == 0 else ''}"
        f"! rtph264pay name=pay0 pt=96 config-interval={args.config_interval}"
    )
    if not args.audio:
        return f"( {video} )"
    audio = (
        "audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=48000,channels=2 "
        "! voaacenc bitrate=128000 ! rtpmp4gpay name=pay1 pt=97"
    )
    return f"( {video} {audio} )"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=360)
    parser.add_argument("--rate", default="25/1")
    parser.add_argument("--gop", type=int, default=25)
    parser.add_argument("--bitrate", type=int, default=1500)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--sliced", action="store_true")
    parser.add_argument("--config-interval", type=int, default=-1)
    parser.add_argument("--no-audio", dest="audio", action="store_false")
    parser.add_argument("--protocols", choices=["all", "tcp", "udp"], default="all")
    parser.add_argument("--lifetime", type=int, default=300)
    args = parser.parse_args()

    Gst.init(None)
    loop = GLib.MainLoop()
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_shared(False)
    factory.set_launch(launch_line(args))
    if args.protocols == "tcp":
        factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    elif args.protocols == "udp":
        factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP)
    server.get_mount_points().add_factory("/test", factory)
    if server.attach(None) == 0:
        print("cannot listen", file=sys.stderr, flush=True)
        return 1
    print(f"PORT {server.get_bound_port()}", flush=True)

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line or condition & (GLib.IO_HUP | GLib.IO_ERR):
            loop.quit()
            return False
        words = line.split()
        if words[:1] == ["video"] and len(words) == 4:
            args.width, args.height, args.rate = int(words[1]), int(words[2]), words[3]
            factory.set_launch(launch_line(args))
            print("OK", flush=True)
        elif words[:1] == ["quit"]:
            loop.quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)
    GLib.timeout_add_seconds(args.lifetime, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
