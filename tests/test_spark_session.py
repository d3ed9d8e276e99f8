"""The test Spark session really runs Python workers that load the built package."""


def test_python_workers_import_the_package(spark):
    def probe(_):
        import quillmore3

        return [str(quillmore3.Fieldkind("int64"))]

    assert spark.sparkContext.parallelize([1, 2], 2).flatMap(probe).collect() == [
        "Fieldkind.LONG", "Fieldkind.LONG"
    ]
