import pairfold
import rsapack


def test_result_roundtrip():
    box = rsapack.Domain(2.0, 3.0, 4.0, periodic=False)
    result = pairfold.Result([[0.0, 0.5, 1.0]], [0.25], box)
    assert result.positions.tolist() == [[0.0, 0.5, 1.0]]
    assert result.domain == box
