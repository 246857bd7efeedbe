"""The executor memory rule of Spark sessions written out plainly, the reference
for the tests and the benchmark."""


def plain_rule(target_total_mb: int) -> int:
    """The memory rule step by step, as a plain loop."""
    overhead_factor = 0.1
    min_overhead_mb = 384
    if target_total_mb < min_overhead_mb:
        return min_overhead_mb
    overhead_mb = int(target_total_mb * overhead_factor)
    if overhead_mb < min_overhead_mb:
        mem_to_request = target_total_mb - min_overhead_mb
    else:
        mem_to_request = 0
        distance = 1000000000
        for try_mem_to_request in range(min_overhead_mb, target_total_mb - min_overhead_mb):
            spark_will_request_mem = try_mem_to_request + int(try_mem_to_request * 0.1)
            new_distance = abs(spark_will_request_mem - target_total_mb)
            if new_distance < distance:
                distance = new_distance
                mem_to_request = try_mem_to_request
            else:
                break
    return min(mem_to_request, target_total_mb - min_overhead_mb)
