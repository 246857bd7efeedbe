"""The renumbering of column view indexes written out plainly, the reference
for the column view tests and the worksheet benchmark."""


def plain_reorder(views, cap=10000):
    """The renumbering as its passes describe it."""
    n = len(views)
    for i in range(n):
        passes = 0
        while True:
            passes += 1
            if passes > cap:
                return "capped"
            holders, noted = 0, None
            for v in views:
                if v.view_index == i:
                    holders += 1
                if v.view_index > i and (noted is None or v.view_index < noted.view_index):
                    noted = v
            if holders == 0:
                (noted if noted is not None else views[-1]).view_index = i
            elif holders > 1:
                first = True
                for v in views:
                    if v.view_index == i:
                        if first:
                            first = False
                        else:
                            v.view_index = i + 1
            else:
                break
    return None
