#!/usr/bin/python3
"""Cluster manager answers for bench/metrics.bench.sh: one cluster, N services, M metrics each,
P points per series, over plain HTTP/1.1 with keep-alive. Prints its port, then serves."""
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

services, metrics, points = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
names = ["svc%02d" % i for i in range(services)]
metric_names = ["metric_%02d" % i for i in range(metrics)]
clusters = json.dumps({"items": [{"name": "c1", "clusterType": "BASE_CLUSTER"}]}).encode()
service_list = json.dumps({"items": [{"name": n, "type": n.upper(), "healthChecks": [
    {"name": n.upper() + "_CHECK_%d" % k, "summary": "GOOD", "explanation": "fine"} for k in range(5)]}
    for n in names]}).encode()
metric_list = json.dumps({"items": [{"name": m, "data": [{"timestamp": "2021-03-04T05:06:07.000Z", "value": 1}]}
                                    for m in metric_names]}).encode()
data = [{"timestamp": "2021-03-%02dT%02d:%02d:00.000Z" % (1 + (i // 1440) % 28, (i // 60) % 24, i % 60),
         "value": i * 0.5, "type": "SAMPLE"} for i in range(points)]
series = json.dumps({"items": [{"timeSeries": [
    {"metadata": {"metricName": m, "entityName": "e"}, "data": data} for m in metric_names]}]}).encode()

answered = 0  # time-series answers sent, read back at /count

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        global answered
        path = self.path.split("?")[0]
        if path.endswith("/clusters"): body = clusters
        elif path.endswith("/metrics"): body = metric_list
        elif path.endswith("/services"): body = service_list
        elif path.endswith("/timeseries"):
            answered += 1
            body = series
        elif path == "/count": body = str(answered).encode()
        else: body = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
