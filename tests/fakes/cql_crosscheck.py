"""Checks the fake CQL server with an independent client: a query, a
prepared statement with its partition key, a batch, paging and the nodes'
tokens, over protocol v4."""

import struct
import sys

from cassandra.cluster import EXEC_PROFILE_DEFAULT, Cluster, ExecutionProfile
from cassandra.policies import RoundRobinPolicy
from cassandra.query import BatchStatement, SimpleStatement


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    profile = ExecutionProfile(load_balancing_policy=RoundRobinPolicy())
    cluster = Cluster([host], port=port, protocol_version=4, schema_metadata_enabled=False,
                      token_metadata_enabled=True,
                      execution_profiles={EXEC_PROFILE_DEFAULT: profile})
    session = cluster.connect()

    rows = list(session.execute("SELECT id, name FROM ks.t"))
    assert [(r.id, r.name) for r in rows] == [(i, "row%d" % i) for i in range(5)], rows

    ring = [t.value for t in cluster.metadata.token_map.ring]
    assert ring == [-42, 4611686018427387904], ring

    prepared = session.prepare("SELECT id, name FROM ks.t WHERE id = ?")
    assert prepared.routing_key_indexes == [0], prepared.routing_key_indexes
    assert prepared.bind([3]).routing_key == struct.pack(">i", 3)
    rows = list(session.execute(prepared, [3]))
    assert [(r.id, r.name) for r in rows] == [(3, "row3")], rows

    batch = BatchStatement()
    batch.add(SimpleStatement("INSERT INTO ks.t (id, name) VALUES (10, 'x')"))
    batch.add(SimpleStatement("INSERT INTO ks.t (id, name) VALUES (11, 'y')"))
    session.execute(batch)

    paged = session.execute(SimpleStatement("SELECT id, name FROM ks.t", fetch_size=2))
    assert [r.id for r in paged] == list(range(5))

    cluster.shutdown()
    print("crosscheck ok")


if __name__ == "__main__":
    main()
