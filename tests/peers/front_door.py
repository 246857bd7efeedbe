"""The cluster's front door on 127.0.0.1:80: as the real console does, one
address serves the console's REST routes and forwards the workers' websocket
connections ("/wn/<instance id>/w<process id>/") to the worker. Each accepted
connection is sent, whole and unchanged, to the console peer or, when its
first request asks for a websocket upgrade, to the worker peer."""
from __future__ import annotations

import socket
import threading


class FrontDoor:
    def __init__(self, console_port: int, worker_port: int, port: int = 80):
        self.targets = {False: console_port, True: worker_port}
        self.sock = socket.create_server(("127.0.0.1", port))
        self.sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join(2)
        self.sock.close()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket):
        conn.settimeout(None)
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(65536)
            if not data:
                conn.close()
                return
            head += data
        upgrade = b"upgrade: websocket" in head.split(b"\r\n\r\n", 1)[0].lower()
        back = socket.create_connection(("127.0.0.1", self.targets[upgrade]))
        back.sendall(head)
        threading.Thread(target=self._pipe, args=(back, conn), daemon=True).start()
        self._pipe(conn, back)

    @staticmethod
    def _pipe(src: socket.socket, dst: socket.socket):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
